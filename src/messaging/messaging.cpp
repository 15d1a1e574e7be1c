/*
 * Recognises a group id by its shape alone, so callers can choose a query without asking the
 * database.
 */
#include "messaging/messaging.h"

#include <algorithm>

namespace nolt::messaging {

bool IsGroup(std::string_view peerId) {
  if (peerId.size() != 50 || !peerId.starts_with("g_")) return false;
  return std::all_of(peerId.begin() + 2, peerId.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace nolt::messaging
