#pragma once

#include <array>
#include <utility>

namespace quarnel::api::http {

// The four CORS headers that every answer of the API carries exactly once, in this order. The
// routes and the listener's own refusals take them from here.
inline constexpr std::array<std::pair<const char*, const char*>, 4> kCorsHeaders{{
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With"},
    {"Access-Control-Max-Age", "86400"},
}};

} // namespace quarnel::api::http
