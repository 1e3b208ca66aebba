// Where the web service lives: its production and development origins and the
// enabled-site endpoint under them. Every address of the service is here.
#pragma once

#include <string>
#include <string_view>

namespace blockctl {

// Scheme and host only, without a trailing slash: paths are appended as text.
inline constexpr std::string_view kProdBaseUrl = "https://api.varnel.com";
inline constexpr std::string_view kDevBaseUrl = "https://dev-api.varnel.com";

inline constexpr std::string_view kEnabledSitesPath = "/devices/enabled/";

// The enabled-site endpoint of the chosen environment.
inline std::string queryUrlFor(bool prod) {
  std::string url(prod ? kProdBaseUrl : kDevBaseUrl);
  url += kEnabledSitesPath;
  return url;
}

}  // namespace blockctl
