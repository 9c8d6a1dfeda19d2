// Built-in settings shared by several modules. Their values are deployment
// settings: a build for another deployment changes them here, once.
#pragma once

#include <string_view>

namespace nimbrel {

// The coordination server every request goes to when the configuration
// names none. The path is fixed; the host is the deployment's.
inline constexpr std::string_view kDefaultServerURL = "https://sync.nimbrel.example/syncconn/";

}  // namespace nimbrel
