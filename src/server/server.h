#pragma once
// The one object of the server: the store, every subsystem's service, the routes, the background
// tasks, and the ticket and attempt tables under one mutex.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/http/files.h"
#include "base/http/http.h"
#include "base/http/router.h"
#include "base/loop.h"
#include "identity/email_service.h"
#include "server/config.h"
#include "server/guards.h"
#include "server/hub.h"
#include "server/outbox.h"
#include "server/push.h"
#include "server/store.h"

namespace nolt::server {

inline constexpr std::string_view kVersion = "1.16.3";

struct ServerOptions {
  std::shared_ptr<base::Clock> clock = base::systemClock();
  bool pushWorkers = true;  // off: tests hand push rows on themselves (PushService::work)
};

// A single-use WebSocket ticket.
struct Ticket {
  std::string uid;
  std::string session;  // TokenHash of the session that asked for it
  base::TimePoint expires;
};

// The one answer mapping of the account routes: the user's sentence and its status.
void emailError(base::http::Response& res, const base::Error& e);

// A refused group command: the status its error names and its text.
void groupCommandError(base::http::Response& res, const base::Error& e);

// Opened attachment bytes: a file to stream from, its size and modification time (none when unknown).
struct AttachmentContent {
  std::string path;
  uint64_t size = 0;
  std::optional<base::TimePoint> modTime;
};

// Encrypted object storage of attachment bytes, in front of the local copies.
class AttachmentObjects {
 public:
  virtual ~AttachmentObjects() = default;
  virtual base::Result<AttachmentContent> Open(const base::Context& ctx, std::string_view id, int64_t size) = 0;
  virtual base::Result<void> Remove(const base::Context& ctx, std::string_view id) = 0;
};

class Server {
 public:
  // Builds everything over the data directory; `web` is the web client's file tree (or none).
  static base::Result<std::shared_ptr<Server>> New(const std::string& dataDir,
                                                   std::shared_ptr<const base::http::FileTree> web, Config config,
                                                   ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The request handler: every route behind the security middleware.
  const base::http::Handler& handler() const { return handler_; }
  // The body rules of the routes that declare their own (for ServeTLS).
  auto bodyRules() const {
    return [routes = routes_](const base::http::Request& head) { return routes.bodyRule(head); };
  }

  // Stops every task and closes the store; once only, after the listener has been shut down.
  void Close();

  // Asks the outbox task for an early pass without waiting.
  void wakeOutbox();

  Store& store() { return *store_; }
  const Config& config() const { return config_; }
  base::Clock& clock() { return *clock_; }
  MessageOutbox& messageEvents() { return *messageEvents_; }
  PushService* push() { return push_.get(); }

  // The push of a new message for every reader but its author; EventID and Expires left empty.
  base::Result<notifications::Payload> messagePushPayload(const messaging::Message& m) const;
  Hub& hub() { return *hub_; }

  // Attachments: the read check as an HTTP status (0 when the user may read it), and the stored
  // bytes of a record of `size` bytes (base::kFileMissing when there are none).
  std::pair<media::Metadata, int> readableAttachment(std::string_view uid, std::string_view id);
  base::Result<AttachmentContent> openAttachment(const base::Context& ctx, std::string_view id, int64_t size);
  // One sweep pass of the attachment cleanup; `now` is the pass's time.
  base::Result<void> cleanupFilesOnce(const base::Context& ctx, base::TimePoint now);
  const std::string& files() const { return files_; }
  // Counts an upload of the user in its window; false once past the limit.
  bool allowUpload(const std::string& uid);
  // Reserves the record of the local copy at `path` (the file named by the id in the files folder).
  base::Result<void> persistAttachment(const base::Context& ctx, std::string_view uid, const std::string& path,
                                       const media::Attachment& attachment);

  // Counts a call of the request limiter; the bucket and key make the table key.
  bool allowMediaRequest(const std::string& key, const std::string& bucket, int limit);

 private:
  Server() = default;
  using Router = base::http::Router;
  using Request = base::http::Request;
  using Response = base::http::Response;
  using AuthHandler = std::function<void(Request&, Response&, const std::string& uid)>;

  base::http::Handler auth(AuthHandler h);
  base::http::Handler securityMiddleware(base::http::Handler next);

  // Route registrars, in the order New calls them.
  void pushRoutes(Router& mux);
  void pushDiagnosticRoutes(Router& mux);
  void iosDeviceRoutes(Router& mux);
  void notificationRoutes(Router& mux);
  // The registration checks over the store, with the configured Web Push hosts.
  notifications::Registrations registrations() const;
  void diagnosticRoutes(Router& mux);
  base::Result<void> adminRoutes(Router& mux, const std::string& dataDir);
  void updateRoutes(Router& mux);
  void socialRoutes(Router& mux);
  void emailAuthRoutes(Router& mux);
  void passwordResetRoutes(Router& mux);
  void profilePasswordRoutes(Router& mux);
  void profileRoutes(Router& mux);
  void presetAvatarRoutes(Router& mux);
  void groupRoutes(Router& mux);
  void liveKitRoutes(Router& mux);
  void availabilityRoutes(Router& mux);
  void gifRoutes(Router& mux);
  void klipyRoutes(Router& mux);
  void linkPreviewRoutes(Router& mux);
  void healthRoute(Router& mux);
  void sessionRoutes(Router& mux);
  void socketRoute(Router& mux);
  void messageRoutes(Router& mux);
  void attachmentRoutes(Router& mux);
  void iceRoute(Router& mux);
  void catchAllRoutes(Router& mux);

  // Hooks into the connection registry.
  void revokeInactiveSessions(const std::string& uid);
  void revokeSession(const std::string& sessionHash);
  void revokeCredentialSessions(const std::string& uid, const std::vector<std::string>& sessionHashes);
  void broadcastTo(const std::vector<std::string>& uids, std::string_view type, const base::json::value& data);

  // The user bucket first; the address bucket is asked only when the user bucket allowed.
  bool allowTwoBuckets(const Request& req, const std::string& uid, const std::string& userBucket, int userLimit,
                       const std::string& ipBucket, int ipLimit);
  void drainSocial(const base::Context& ctx);
  base::Result<void> publishSocialChange(const OutboxEvent& event);

  // Messages: the handler shared by edit and delete, the publisher and the drain of the family.
  void change(Request& req, Response& res, const std::string& uid, bool remove);
  void messageActionRoutes(Router& mux);
  void unreadRoutes(Router& mux);
  void conversationRoutes(Router& mux);
  base::Result<void> publishMessageEvent(const OutboxEvent& event);
  void drainMessages(const base::Context& ctx, std::string_view id = {});

  // Groups: the registrars groupRoutes calls in order, the answers of a refused command and of a
  // changed group, and the drain of the family.
  void watchTogetherRoutes(Router& mux);
  void watchPlayerRoute(Router& mux);
  void createGroupRoute(Router& mux);
  void groupSettingsRoutes(Router& mux);
  void groupInvitationRoutes(Router& mux);
  void groupRoleRoutes(Router& mux);
  void groupAvatarRoutes(Router& mux);
  void removeGroup(Request& req, Response& res, const std::string& uid, bool deleting);
  base::Result<groups::GroupChat> groupResponse(std::string_view groupId);
  void drainGroups(const base::Context& ctx);

 public:
  // Fills callId and callMembers from the group's first active call (the publisher holds the
  // realtime locks; routes take the state mutex alone).
  void activeCallLocked(const StateHeld&, groups::GroupChat& p) const;

 private:
  // Profile pictures: the file a change replaced, and the news of a changed profile (the caller's
  // fresh record).
  void cleanupUserAvatar(const std::string& previous);
  base::Result<identity::User> profileChanged(const std::string& uid);
  void answerAvatarChange(Response& res, const Store::AvatarChange& change);

  friend class AttachmentBlobs;
  void upload(Request& req, Response& res, const std::string& uid);
  void download(Request& req, Response& res, const std::string& uid);

  void startCleanup();
  base::Result<void> pruneOutbox(base::TimePoint now);
  base::Result<void> finalizePending(base::TimePoint now);

  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<Store> store_;  // shared with the hub, which sockets may keep past the server
  Config config_;
  std::string dataDir_, files_, avatars_;
  std::shared_ptr<const base::http::FileTree> web_;
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<PushService> push_;
  std::shared_ptr<const emaildelivery::Sender> mail_;
  std::unique_ptr<identity::EmailService> email_;
  std::unique_ptr<MessageOutbox> messageEvents_;
  std::unique_ptr<base::BackgroundLoop> cleanup_;
  std::unique_ptr<base::BackgroundLoop> cleanupFiles_;
  std::mutex cleanupMu_;                        // one sweep pass at a time
  std::shared_ptr<AttachmentObjects> objects_;  // absent: bytes are kept in the files folder only
  bool adminTables_ = false;
  std::atomic<bool> closed_{false};
  base::http::Handler handler_;
  base::http::Router routes_;  // shares its routes with handler_

 public:
  // Guards `tickets` and `attempts`; a leaf lock held for map work only.
  std::mutex mu;
  std::unordered_map<std::string, Ticket> tickets;
  AttemptTable attempts;
};

}  // namespace nolt::server
