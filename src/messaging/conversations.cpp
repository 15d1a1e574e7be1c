// Each user's view of his conversations: unread counts and the conversation list. Both start from
// the user's own friendships and memberships and range-scan each conversation through the
// message indexes, so their cost follows the user's conversations, not the whole table.
#include <algorithm>

#include "messaging/repository.h"
#include "messaging/rules.h"

namespace nolt::messaging {

using base::fail;

Result<UnreadMap> SqlRepository::UnreadCounts(const Context& ctx, std::string_view userId) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  NOLT_ASSIGN_OR_RETURN(auto rows, db_->query(sql::kUnreadCounts, userId));
  UnreadMap out;
  for (const auto& r : rows)
    if (r.i64(1) > 0) out.emplace(r.text(0), r.i64(1));
  return out;
}

Result<std::vector<ConversationSummary>> SqlRepository::ConversationSummaries(const Context& ctx,
                                                                             std::string_view userId) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  NOLT_ASSIGN_OR_RETURN(auto rows, db_->query(sql::kConversationLast, userId));

  std::vector<std::pair<std::string, int64_t>> convs;  // peer, newest message id (0: none)
  convs.reserve(rows.size());
  for (const auto& r : rows) convs.emplace_back(r.text(0), r.i64(1));
  std::sort(convs.begin(), convs.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });

  NOLT_ASSIGN_OR_RETURN(auto unread, UnreadCounts(ctx, userId));

  // One load for all last messages; conversations without messages come last and need none.
  std::vector<int64_t> ids;
  for (const auto& [peer, last] : convs)
    if (last != 0) ids.push_back(last);
  NOLT_ASSIGN_OR_RETURN(auto loaded, load(ids));

  std::vector<ConversationSummary> out;
  out.reserve(convs.size());
  for (std::size_t i = 0; i < convs.size(); ++i) {
    ConversationSummary s;
    s.peerId = convs[i].first;
    if (i < loaded.size()) s.lastMessage = std::move((loaded)[i]);
    if (auto it = unread.find(s.peerId); it != unread.end()) s.unread = it->second;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace nolt::messaging
