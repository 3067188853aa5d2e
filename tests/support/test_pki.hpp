#pragma once
// A throwaway CA and the server certificates the TLS tests need, made by the openssl command in a
// temporary directory that goes with the object.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/process.hpp"

namespace quorvane::testing {

// A throwaway CA with the server certificates the tests need, made by the openssl command.
struct Pki {
  TempDir dir;
  std::filesystem::path ca;          // the CA certificate: the only thing trusted
  std::filesystem::path ca_dir;      // a hashed directory holding only the CA certificate
  TlsIdentity signed_for_localhost;  // by the CA, for DNS:localhost and IP:127.0.0.1
  TlsIdentity signed_for_other;      // by the CA, for DNS:other.test only
  TlsIdentity self_signed;           // for localhost and 127.0.0.1, by itself
  std::string failure;               // why the files could not be made, if they could not

  Pki() {
    dir.write("openssl.cnf", R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[localhost]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
[other]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.test
)");
    // P-256 keys are made in milliseconds; `timeout` bounds the whole run should openssl hang.
    dir.write("make.sh", R"(set -e
key="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
openssl req -config openssl.cnf $key -x509 -extensions ca -days 2 -subj "/CN=quorvane test CA" \
  -keyout ca.key -out ca.pem
for name in localhost other; do
  openssl req -config openssl.cnf $key -new -subj "/CN=$name" -keyout $name.key -out $name.csr
  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -set_serial 0x$(openssl rand -hex 8) -days 2 \
    -extfile openssl.cnf -extensions $name -out $name.pem
done
openssl req -config openssl.cnf $key -x509 -extensions localhost -days 2 -subj /CN=localhost \
  -keyout self.key -out self.pem
mkdir hashed
cp ca.pem hashed/
openssl rehash hashed
)");
    const std::string command = "cd '" + dir.path().string() + "' && timeout 60 sh make.sh > make.log 2>&1";
    if (std::system(command.c_str()) != 0) {
      std::ifstream log(dir.path() / "make.log");
      failure.assign(std::istreambuf_iterator<char>(log), {});
      if (failure.empty()) failure = "openssl did not run";
    }
    const std::filesystem::path d = dir.path();
    ca = d / "ca.pem";
    ca_dir = d / "hashed";
    signed_for_localhost = {d / "localhost.pem", d / "localhost.key", "localhost"};
    signed_for_other = {d / "other.pem", d / "other.key", "127.0.0.1"};
    self_signed = {d / "self.pem", d / "self.key", "localhost"};
  }
};

// A fixture whose suite shares one Pki, made before its first test and removed after its last.
template <class Base = ::testing::Test>
class WithPki : public Base {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(pki_->failure, ""); }

  static inline Pki* pki_ = nullptr;
};

}  // namespace quorvane::testing
