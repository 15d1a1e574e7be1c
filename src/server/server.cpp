/*
 * Builds the server from its parts, wraps the routes in shared request checks and takes everything
 * down again. New opens the store, loads the hub from it, creates the push service and the message
 * outbox, registers the routes and only then starts the outbox and the cleanup loops. A request
 * passes securityMiddleware, then the router, then for signed-in routes the auth wrapper. Close
 * stops the users of the store before the store itself, and the destructor runs it too. Rate
 * limits and socket tickets are shared between requests and the cleanup loop under `mu`.
 */
#include "server/server.h"

#include <filesystem>

#include "avatarpresets/presets.h"
#include "base/file.h"
#include "base/log.h"
#include "server/emoji.h"
#include "server/respond.h"

namespace nolt::server {

using base::fail;
using base::Result;
using base::http::Handler;
using base::http::Request;
using base::http::Response;

Result<std::shared_ptr<Server>> Server::New(const std::string& dataDir,
                                            std::shared_ptr<const base::http::FileTree> web, Config config,
                                            ServerOptions options) {
  loadEmojiAllowlist();  // a bad embedded list stops the program here, before anything runs
  std::shared_ptr<Server> s(new Server());
  s->clock_ = options.clock;
  s->dataDir_ = dataDir;
  s->files_ = (std::filesystem::path(dataDir) / "files").string();
  s->avatars_ = (std::filesystem::path(dataDir) / "avatars").string();
  s->web_ = std::move(web);
  NOLT_RETURN_IF_ERROR(base::makeFolder(s->files_));
  NOLT_RETURN_IF_ERROR(base::makeFolder(s->avatars_));

  NOLT_ASSIGN_OR_RETURN(auto store,
                        Store::Open((std::filesystem::path(dataDir) / "nolt.db").string(), config.accounts, s->clock_));
  s->store_ = std::move(store);
  s->config_ = std::move(config);
  // The store is open from here on, so each failure exit below has to close it before returning.
  auto mail = emaildelivery::NewProvider(s->config_.smtp, s->config_.resend, {.caFile = s->config_.caFile});
  if (!mail) {
    s->store_->close();
    return fail(mail.error());
  }
  s->mail_ = std::move(*mail);
  s->email_ = std::make_unique<identity::EmailService>(
      std::make_shared<identity::SqlEmailRepository>(s->store_->db()), s->mail_,
      [] { return avatarpresets::RandomAvatar(""); }, s->clock_);
  s->hub_ = std::make_shared<Hub>(s->clock_);

  // The realtime state starts from what the store holds.
  auto graph = s->store_->FriendGraph();
  auto availability = s->store_->identity().Availability();
  auto peers = s->store_->StatusPeers();
  for (const base::Error* e : {graph ? nullptr : &graph.error(), availability ? nullptr : &availability.error(),
                               peers ? nullptr : &peers.error()}) {
    if (e) {
      s->store_->close();
      return fail(*e);
    }
  }
  s->hub_->store = s->store_;
  // The hub belongs to the server, so a shared pointer in this callback would form a cycle and
  // neither would ever be freed.
  s->hub_->rt.eventsReady = [weak = std::weak_ptr<Server>(s)] {
    if (auto server = weak.lock()) server->wakeOutbox();
  };
  s->hub_->presence.loadAvailability(std::move(*availability));
  s->hub_->presence.loadStatusPeers(std::move(*peers));
  s->hub_->presence.SetFriends(std::move(*graph));

  auto pushOptions = pushOptionsOf(s->config_);
  if (!pushOptions) {
    s->store_->close();
    return fail(pushOptions.error());
  }
  auto push = PushService::create(dataDir, s->store_->db(), s->clock_, std::move(*pushOptions));
  if (!push) {
    s->store_->close();
    return fail(push.error());
  }
  s->push_ = std::move(*push);
  s->hub_->push = s->push_;
  // The hub and its store must be in place before the workers start: deliverWeb counts a failure
  // and asks for a retry when either is missing.
  s->push_->attach(s->hub_);
  if (options.pushWorkers) s->push_->start();
  s->messageEvents_ = std::make_unique<MessageOutbox>(s->store_->db(), s->clock_);

  Router mux;
  s->pushRoutes(mux);
  s->iosDeviceRoutes(mux);
  s->notificationRoutes(mux);
  s->diagnosticRoutes(mux);
  if (auto r = s->adminRoutes(mux, dataDir); !r) {
    // Push workers may already be running here, so the full Close is needed: it joins them before
    // the store goes.
    s->Close();
    return fail(r.error());
  }
  if (!s->config_.downloadFile.empty()) s->updateRoutes(mux);
  s->socialRoutes(mux);
  s->emailAuthRoutes(mux);
  s->profileRoutes(mux);
  s->groupRoutes(mux);
  s->liveKitRoutes(mux);
  s->availabilityRoutes(mux);
  s->gifRoutes(mux);
  s->klipyRoutes(mux);
  s->linkPreviewRoutes(mux);
  s->healthRoute(mux);
  s->sessionRoutes(mux);
  s->socketRoute(mux);
  s->messageRoutes(mux);
  s->attachmentRoutes(mux);
  s->iceRoute(mux);
  s->catchAllRoutes(mux);

  // The bare pointer is enough for both publishers: the server owns the outbox, and its destructor
  // stops the outbox through Close before any member is destroyed. Both are set before start, so
  // the first event already finds its publisher.
  s->messageEvents_->setPublisher(EventFamily::message,
                                  [raw = s.get()](const OutboxEvent& e) { return raw->publishMessageEvent(e); });
  s->messageEvents_->setPublisher(EventFamily::social,
                                  [raw = s.get()](const OutboxEvent& e) { return raw->publishSocialChange(e); });
  s->messageEvents_->start();
  s->startCleanup();
  s->routes_ = mux;
  s->handler_ = s->securityMiddleware(mux);
  return s;
}

Server::~Server() { Close(); }

void Server::Close() {
  // The first caller does the work; a later or concurrent call returns at once, perhaps before the
  // first has finished. The null checks below are for a server that New gave up on halfway.
  if (closed_.exchange(true)) return;
  if (email_) email_->Close();  // the mail workers first: they use the store
  if (messageEvents_) messageEvents_->stop();
  if (cleanup_) cleanup_->stop();
  if (cleanupFiles_) cleanupFiles_->stop();
  if (hub_) {
    hub_->registry.Close();
    // No socket work may touch the store once it is closed.
    if (!hub_->waitSockets(std::chrono::seconds(5))) base::logLine("close: sockets still open after 5 s");
    // Sockets still open may outlive the server and its I/O context: from here on they get no
    // hub work, and work already running has posted its completion when this returns.
    hub_->gate()->close();
  }
  // Joins the push workers, which claim and finish their rows in the store's database, so this has
  // to come before the store is closed.
  if (push_) push_->close();
  if (store_) store_->close();
}

void Server::wakeOutbox() {
  // New sets the hub's eventsReady callback before it creates the outbox, so a call may come while
  // there is none.
  if (messageEvents_) messageEvents_->wake();
}

bool Server::allowMediaRequest(const std::string& key, const std::string& bucket, int limit) {
  auto now = clock_->now();
  std::lock_guard lock(mu);
  // The bucket is part of the key, so one caller's requests to different buckets are counted
  // apart. The cleanup loop prunes the same table, hence the lock.
  return attempts.allow(bucket + ":" + key, limit, now);
}

// Wraps a handler so that it runs only with the user id found for the request's bearer token.
// Without an id the answer is 401 and `h` is not called.
Handler Server::auth(AuthHandler h) {
  return [this, h = std::move(h)](Request& req, Response& res) {
    auto uid = store_->Authenticate(bearer(req));
    if (!uid) return fail(res, 401, "войдите в аккаунт");
    h(req, res, *uid);
  };
}

Handler Server::securityMiddleware(Handler next) {
  return [this, next = std::move(next)](Request& req, Response& res) {
    const bool dashboard = req.path.starts_with("/dashboard/");
    // These are set before any check, so the 403 and the 204 below carry them too. Cache-Control
    // is only a default: catchAllRoutes replaces it for some files.
    res.headers.set("X-Content-Type-Options", "nosniff");
    res.headers.set("Referrer-Policy", "no-referrer");
    res.headers.set("Cache-Control", "no-store");
    res.headers.set("X-Frame-Options", dashboard ? "SAMEORIGIN" : "DENY");
    res.headers.set("Content-Security-Policy", contentSecurityPolicy(dashboard));
    std::string_view origin = req.header("Origin");
    if (!allowedOrigin(origin, req.host, config_.origins)) {
      // A socket's ticket is spent by a refused attempt too: one try per ticket.
      if (req.path == "/ws") {
        std::lock_guard lock(mu);
        tickets.erase(req.query("ticket"));
      }
      return fail(res, 403, "источник запроса не разрешён");
    }
    // Only an origin that passed the check above is echoed back. Vary tells caches that the answer
    // depends on the origin, which matters for the files that catchAllRoutes makes cacheable.
    if (!origin.empty()) {
      res.headers.set("Access-Control-Allow-Origin", origin);
      res.headers.set("Vary", "Origin");
      res.headers.set("Access-Control-Allow-Headers", "Authorization, Content-Type");
      res.headers.set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    }
    // A browser's preflight carries no Authorization header, so it must be answered before a route
    // could refuse it with 401. No OPTIONS request reaches the routes.
    if (req.method == "OPTIONS") {
      res.status = 204;
      return;
    }
    next(req, res);
  };
}

void Server::healthRoute(Router& mux) {
  mux.handle("GET /api/health", [this](Request&, Response& res) {
    base::json::object o;
    o["app"] = "nolt";
    o["storage"] = "local";  // "s3-encrypted" once encrypted object storage is configured
    o["version"] = kVersion;
    respond(res, 200, o);
  });
}

void Server::updateRoutes(Router& mux) {
  mux.handle("GET /api/updates", [this](Request& req, Response& res) {
    res.headers.set("Content-Type", "application/json; charset=utf-8");
    res.headers.set("Cache-Control", "no-store");
    // The manifest lies beside the download under its full name: for "/srv/a.exe" it is
    // "/srv/a.exe.manifest.json".
    base::http::serveDiskFile(req, res, config_.downloadFile + ".manifest.json");
  });
  mux.handle("GET /download", [this](Request& req, Response& res) {
    res.headers.set("Content-Type", "application/octet-stream");
    res.headers.set("Content-Disposition", "attachment; filename=\"Tamrel.exe\"");
    base::http::serveDiskFile(req, res, config_.downloadFile);
  });
}

void Server::catchAllRoutes(Router& mux) {
  // Registered even when there is no web tree, and gives unknown API paths a JSON error instead of
  // a file lookup.
  mux.handle("/api/", [](Request&, Response& res) { fail(res, 404, "метод не найден"); });
  if (!web_) return;
  // The same tree answers at "/" and under "/app/", where the service worker's scope lies.
  auto web = [this](Request& req, Response& res) {
    const bool app = req.path.starts_with("/app/");
    // Cuts four characters, not the five of "/app/", so the leading slash stays: "/app/index.html"
    // becomes "/index.html" and "/app/" becomes "/".
    const std::string p = app ? req.path.substr(4) : req.path;
    // A browser may keep these but must ask the server before each use. Files named in neither
    // rule keep the middleware's no-store.
    if (p == "/" || p == "/index.html" || p == "/app-sw.js" || p == "/app-version.json")
      res.headers.set("Cache-Control", "no-cache, max-age=0, must-revalidate");
    // 31536000 seconds are 365 days, and immutable stops even the check on reload. A changed
    // picture therefore needs a new path, or browsers go on showing the old one.
    if (p.starts_with("/animated-emoji/noto-v1/"))
      res.headers.set("Cache-Control", "public, max-age=31536000, immutable");
    if (p == "/manifest.webmanifest") res.headers.set("Content-Type", "application/manifest+json");
    if (p == "/app-sw.js") {
      res.headers.set("Content-Type", "application/javascript");
      // Sets the widest scope the browser accepts for this worker, also when the script is fetched
      // from the root.
      res.headers.set("Service-Worker-Allowed", "/app/");
    }
    // The patterns "/" and "/app/" name no method, so other methods arrive here and have to be
    // turned away.
    if (req.method != "GET" && req.method != "HEAD") return fail(res, 405, "метод не поддерживается");
    base::http::serveFile(req, res, *web_, p);
  };
  mux.handle("/", web);
  mux.handle("/app/", web);
}

// Registrars of subsystems that are not built yet keep their place in the order.
void Server::diagnosticRoutes(Router&) {}
void Server::liveKitRoutes(Router&) {}
void Server::gifRoutes(Router&) {}
void Server::klipyRoutes(Router&) {}
void Server::linkPreviewRoutes(Router&) {}
void Server::iceRoute(Router&) {}

// Runs at each start, so every statement has to be repeatable. The script refers to the users and
// messages tables, so the store must have been opened first.
Result<void> Server::adminRoutes(Router&, const std::string&) {
  // The dashboard's own tables, outside the versioned schema.
  auto r = store_->db()->script(
      "CREATE TABLE IF NOT EXISTS admin_metrics(at INTEGER PRIMARY KEY,cpu REAL,memory_used REAL,memory_total "
      "REAL,rx REAL,tx REAL,online INTEGER,devices INTEGER,calls INTEGER,streams INTEGER,participants INTEGER);"
      "CREATE TABLE IF NOT EXISTS admin_seen(user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE "
      "CASCADE,last_seen INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS admin_messages_created ON messages(created);");
  if (!r) return r;
  adminTables_ = true;
  return {};
}

// Starts two loops with a period of one second. File cleanup has a loop of its own, so slow file
// work does not hold up final deletions or pruning.
void Server::startCleanup() {
  cleanup_ = std::make_unique<base::BackgroundLoop>();
  cleanup_->start(std::chrono::seconds(1), [this](const base::Context&) {
    // A failed step is only logged: the steps after it still run, and the next pass tries again.
    if (auto r = finalizePending(clock_->now()); !r) base::logf("attachment lifecycle failed: {}", r.error().text());
    if (auto r = pruneOutbox(clock_->now()); !r) base::logf("outbox prune failed: {}", r.error().text());
    const auto now = clock_->now();
    // Taken only after the storage work, so requests that need `mu` for tickets or limits do not
    // wait for the database.
    std::lock_guard lock(mu);
    attempts.prune(now);
  });
  cleanupFiles_ = std::make_unique<base::BackgroundLoop>();
  cleanupFiles_->start(std::chrono::seconds(1), [this](const base::Context& ctx) {
    // Its own cancellation is no failure.
    if (auto r = cleanupFilesOnce(ctx, clock_->now()); !r && !ctx.done())
      base::logf("attachment lifecycle failed: {}", r.error().text());
  });
}

// Deletions whose undo window has passed become final; their events go out at once.
Result<void> Server::finalizePending(base::TimePoint now) {
  NOLT_RETURN_IF_ERROR(store_->messages().FinalizeDeletes(base::Context::background(), now));
  // Reached only when the deletions succeeded, and then on each pass, whether or not any deletion
  // was due.
  wakeOutbox();
  return {};
}

Result<void> Server::pruneOutbox(base::TimePoint now) {
  // New creates the outbox before the cleanup loop starts, and Close stops it without freeing it,
  // so a pass that overlaps Close still has a valid object.
  NOLT_RETURN_IF_ERROR(messageEvents_->prune(now));
  return {};
}

}  // namespace nolt::server
