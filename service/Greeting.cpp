/*
 * Answers with the fixed greeting text and reports no error.
 */
#include "service/Greeting.hpp"

namespace service {

web::Error greetingHandler(web::RequestContext& ctx) {
  ctx.sendText(greeting);
  return {};
}

}  // namespace service
