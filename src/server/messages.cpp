// The message routes and the publisher of the message family: every change is stored with its
// event first, then published to the readers' sockets (and as pushes) by a drain of the family.
// Changes and their reads run with the background context, so that a request that goes away does
// not cancel a change half way; only send and history follow the request's.
#include "base/sqlite.h"
#include "base/timefmt.h"
#include "server/respond.h"
#include "server/server.h"

namespace nolt::server {

namespace json = base::json;
using base::http::Request;
using base::http::Response;

namespace {

// Read by change() on the PATCH path; a DELETE passes through the same method without decoding a
// body.
struct EditBody {
  std::string text;
  static constexpr auto jsonMembers() { return std::tuple{json::member("text", &EditBody::text)}; }
};

struct ReactionBody {
  std::string emoji;
  static constexpr auto jsonMembers() { return std::tuple{json::member("emoji", &ReactionBody::emoji)}; }
};

// Carries the wanted state, not a toggle: the one pin route serves both values, so a client that
// repeats a request asks for the same result again.
struct PinBody {
  bool pinned = false;
  static constexpr auto jsonMembers() { return std::tuple{json::member("pinned", &PinBody::pinned)}; }
};

struct ReadBody {
  std::string peerId;
  int64_t throughId = 0;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("peerId", &ReadBody::peerId), json::member("throughId", &ReadBody::throughId)};
  }
};

// Counted from the message's createdAt, not from the moment of publishing, so a retried event does
// not prolong its pushes.
inline constexpr int64_t kPushLifetimeSeconds = 3600;

}  // namespace

// With an id, the pass is limited to events asked for by id; with an empty one it takes whatever
// is due in the family, up to one batch. It returns nothing: a publishing failure is logged and
// the row stays stored for a later attempt, so a route still answers with success once its change
// is saved. If ctx is already done, the pass publishes nothing and leaves the rows to the outbox's
// periodic task.
void Server::drainMessages(const base::Context& ctx, std::string_view id) {
  messageEvents_->dispatchEvents(ctx, EventFamily::message, id);
}

void Server::messageRoutes(Router& mux) {
  mux.handle("GET /api/messages", auth([this](Request& req, Response& res, const std::string& uid) {
               auto page = store_->messages().HistoryFor(req.ctx, uid, req.query("peer"),
                                                         parseMessageID(req.query("before")));
               // Whatever made the read fail, the client gets this one status and text; the cause
               // is not passed on.
               if (!page) return fail(res, 403, messaging::ErrChatUnavailable.message);
               respond(res, 200, json::toValue(*page));
             }));

  mux.handle("POST /api/messages", auth([this](Request& req, Response& res, const std::string& uid) {
               messaging::CreateMessage body;
               if (!decode(res, req, body)) return;
               auto m = store_->messages().CreateFor(req.ctx, uid, std::move(body));
               if (!m) return fail(res, 400, m.error().message);
               // Only its own event: a send never waits for anybody else's publication.
               drainMessages(req.ctx, "message-created:" + std::to_string(m->id));
               // The message was stored before the drain, so 201 holds even if publishing it
               // failed.
               respond(res, 201, *m);
             }));

  mux.handle("PATCH /api/messages/{id}", auth([this](Request& req, Response& res, const std::string& uid) {
               change(req, res, uid, false);
             }));
  mux.handle("DELETE /api/messages/{id}", auth([this](Request& req, Response& res, const std::string& uid) {
               change(req, res, uid, true);
             }));

  mux.handle("POST /api/messages/{id}/reactions", auth([this](Request& req, Response& res, const std::string& uid) {
               const int64_t id = parseMessageID(req.pathParam("id"));
               // Checked before the body is decoded: a user who cannot read the message gets 403
               // even when the body is malformed.
               if (!store_->messages().CanReadMessage(base::Context::background(), uid, id))
                 return fail(res, 403, "Сообщение недоступно");
               ReactionBody body;
               if (!decode(res, req, body)) return;
               auto m = store_->messages().React(base::Context::background(), uid, id, body.emoji);
               if (!m) return fail(res, 400, m.error().message);
               // No id here, so this request may also publish other users' due message events, and
               // its answer waits for that pass.
               drainMessages(req.ctx);
               respond(res, 200, *m);
             }));

  messageActionRoutes(mux);
  unreadRoutes(mux);
  conversationRoutes(mux);
}

// Shared by PATCH and DELETE, with remove choosing the store call. Both paths end alike: an error
// becomes 403 with the store's text, and success drains the family and returns the message as it
// now stands.
void Server::change(Request& req, Response& res, const std::string& uid, bool remove) {
  const int64_t id = parseMessageID(req.pathParam("id"));
  base::Result<messaging::Message> m;
  if (remove) {
    // The time comes from clock_, as it does for RestoreDelete, so that deleting and restoring are
    // measured by the same clock.
    m = store_->messages().BeginDelete(base::Context::background(), uid, id, clock_->now());
  } else {
    EditBody body;
    if (!decode(res, req, body)) return;
    m = store_->messages().Edit(base::Context::background(), uid, id, body.text);
  }
  if (!m) return fail(res, 403, m.error().message);
  drainMessages(req.ctx);
  respond(res, 200, *m);
}

void Server::messageActionRoutes(Router& mux) {
  mux.handle("POST /api/messages/{id}/restore", auth([this](Request& req, Response& res, const std::string& uid) {
               auto m = store_->messages().RestoreDelete(base::Context::background(), uid,
                                                         parseMessageID(req.pathParam("id")), clock_->now());
               if (!m) return fail(res, 409, m.error().message);
               drainMessages(req.ctx);
               respond(res, 200, *m);
             }));
  mux.handle("GET /api/messages/pinned", auth([this](Request& req, Response& res, const std::string& uid) {
               auto list = store_->messages().PinnedMessages(base::Context::background(), uid, req.query("peer"));
               if (!list) return fail(res, 403, list.error().message);
               respond(res, 200, json::toValue(*list));
             }));
  mux.handle("POST /api/messages/{id}/pin", auth([this](Request& req, Response& res, const std::string& uid) {
               PinBody body;
               if (!decode(res, req, body)) return;
               auto m = store_->messages().PinMessage(base::Context::background(), uid,
                                                      parseMessageID(req.pathParam("id")), body.pinned);
               if (!m) return fail(res, 403, m.error().message);
               drainMessages(req.ctx);
               respond(res, 200, *m);
             }));
}

void Server::unreadRoutes(Router& mux) {
  mux.handle("GET /api/unread", auth([this](Request&, Response& res, const std::string& uid) {
               auto counts = store_->messages().UnreadCounts(base::Context::background(), uid);
               if (!counts) return fail(res, 500, "Не удалось получить непрочитанные сообщения");
               respond(res, 200, json::toValue(*counts));
             }));
  mux.handle("POST /api/messages/read", auth([this](Request& req, Response& res, const std::string& uid) {
               ReadBody body;
               if (!decode(res, req, body)) return;
               // The drain below sends the stored read position to this user's own sockets, which
               // keeps their other open clients in step.
               if (!store_->messages().MarkConversationRead(base::Context::background(), uid, body.peerId,
                                                            body.throughId))
                 return fail(res, 403, messaging::ErrChatUnavailable.message);
               drainMessages(req.ctx);
               respond(res, 200, json::object{{"ok", true}});
             }));
}

void Server::conversationRoutes(Router& mux) {
  mux.handle("GET /api/conversations", auth([this](Request&, Response& res, const std::string& uid) {
               auto list = store_->messages().ConversationSummaries(base::Context::background(), uid);
               if (!list) return fail(res, 500, "Не удалось загрузить список чатов");
               respond(res, 200, json::toValue(*list));
             }));
}

// The group name is looked up just for group conversations; otherwise it stays empty. A failed
// look-up of the author or the group is returned to publishMessageEvent, which fails the attempt,
// so the event is retried.
base::Result<notifications::Payload> Server::messagePushPayload(const messaging::Message& m) const {
  NOLT_ASSIGN_OR_RETURN(auto author, store_->User(m.userId));
  std::string group;
  if (messaging::IsGroup(m.peerId)) {
    NOLT_ASSIGN_OR_RETURN(auto name, store_->GroupName(m.peerId));
    group = std::move(name);
  }
  return notifications::messagePayload(m, author.name, group);
}

// Runs under the message family mutex and takes no realtime lock of its own: the registry and the
// push service take theirs. Nothing reaches a socket in an attempt that fails; the whole event is
// tried again, and pushes queued by the failed attempt are not stored twice (same EventID).
base::Result<void> Server::publishMessageEvent(const OutboxEvent& event) {
  // Handled first because this kind's payload is a Read; the kinds that go on below are decoded as
  // Created.
  if (event.Kind == messaging::kConversationRead) {
    NOLT_ASSIGN_OR_RETURN(auto read, json::decode<messaging::Read>(event.Payload, json::Unknown::ignore));
    hub_->registry.BroadcastTo(
        {read.userId}, "messages:read",
        json::object{
            {"eventId", event.ID}, {"eventVersion", 1}, {"peerId", read.peerId}, {"throughId", read.throughId}});
    return {};
  }

  NOLT_ASSIGN_OR_RETURN(auto created, json::decode<messaging::Created>(event.Payload, json::Unknown::ignore));
  // Read afresh rather than taken from the event: if a message is edited twice before a drain,
  // both events send the latest text.
  auto m = store_->messages().Message(base::Context::background(), created.messageId);
  if (!m) {
    // The message no longer exists, so success is returned and the row is marked processed. Any
    // other error keeps it pending, with retries after 1 s, 2 s, 4 s and so on up to 64 s.
    if (m.error().is(base::sqlite::kNoRows)) return {};
    return base::fail(m.error());
  }
  const bool creation = event.Kind == messaging::kMessageCreated;
  // The deletion's own change event carries the blanked message.
  if (creation && m->deleted) return {};

  // The stored readers are an upper bound: friendships and memberships may have ended since.
  NOLT_ASSIGN_OR_RETURN(auto kept, store_->messages().Readers(base::Context::background(), m->id, created.readers));
  const std::vector<std::string>& readers = kept;

  // A message with a callEvent goes out as a frame with newMessage false and queues no push.
  const bool newMessage = creation && m->callEvent.empty();
  if (push_ && newMessage) {
    NOLT_ASSIGN_OR_RETURN(auto push, messagePushPayload(*m));
    auto at = base::parseRFC3339(m->createdAt);
    if (!at) return base::failText("message " + std::to_string(m->id) + ": bad createdAt " + m->createdAt);
    // A message created at Unix second 1000 has pushes that expire at 4600, however late they are
    // queued.
    push.Expires = base::Clock::toUnixSeconds(*at) + kPushLifetimeSeconds;
    // Pushes are queued before the broadcast because this step can fail: a return from here leaves
    // the sockets untouched. The payload is reused, with a new EventID for each recipient: event
    // message-created:7 and reader bob give message-created:7/bob.
    for (const auto& uid : readers) {
      if (uid == m->userId) continue;
      push.EventID = event.ID + "/" + uid;
      if (auto r = push_->queuePush(uid, push); !r) return base::fail(r.error());
    }
  }

  // Nobody is left to tell, which counts as published; an error here would only have the row
  // retried.
  if (readers.empty()) return {};
  auto frame = json::toValue(*m).as_object();
  // Edits and other changes use the same "message" frame type, so this flag is what marks a
  // creation. eventId is the row's id and stays the same when the event is published again.
  frame["newMessage"] = newMessage;
  frame["eventId"] = event.ID;
  frame["eventVersion"] = 1;
  hub_->registry.BroadcastTo(readers, "message", frame);
  return {};
}

}  // namespace nolt::server
