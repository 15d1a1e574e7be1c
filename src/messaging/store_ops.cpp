#include "messaging/store_ops.h"

namespace nolt::messaging {

Result<Message> StoreOps::Message(int64_t messageId) const {
  return repository()->Message(Context::background(), messageId);
}

bool StoreOps::CanReadMessage(std::string_view userId, int64_t messageId) const {
  auto r = repository()->CanRead(Context::background(), userId, messageId);
  return r && *r;
}

Result<Message> StoreOps::Edit(std::string_view userId, int64_t messageId, std::string_view text) const {
  return service().Edit(Context::background(), userId, messageId, text);
}

Result<Message> StoreOps::React(std::string_view userId, int64_t messageId, std::string_view emoji) const {
  return service().React(Context::background(), userId, messageId, emoji);
}

}  // namespace nolt::messaging
