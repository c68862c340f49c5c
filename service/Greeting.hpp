#pragma once

#include <string_view>

#include "web/base/Error.hpp"
#include "web/routing/RequestContext.hpp"

namespace service {

// The body of every greeting answer.
inline constexpr std::string_view greeting = "Hello, Backend";

// Answers GET and HEAD /api with the greeting.
web::Error greetingHandler(web::RequestContext& ctx);

}  // namespace service
