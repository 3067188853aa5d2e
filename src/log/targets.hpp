#pragma once
// The log targets of the program, one per subsystem. Log filters name them ("quorvane::llm=debug"),
// so they are part of what users configure and are written here only.

#include <string_view>

namespace quorvane::log::targets {

inline constexpr std::string_view kProgram = "quorvane";         // start-up
inline constexpr std::string_view kConfig = "quorvane::config";  // which configuration file
inline constexpr std::string_view kServer = "quorvane::server";  // connections, requests, forwards
inline constexpr std::string_view kLlm = "quorvane::llm";        // the local LLM client
inline constexpr std::string_view kIntent = "quorvane::intent";  // classification
inline constexpr std::string_view kPipeline = "quorvane::pipeline";

}  // namespace quorvane::log::targets
