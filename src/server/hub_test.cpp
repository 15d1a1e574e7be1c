// The connection registry's fan-out of frames to the registered sockets' queues.
#include "server/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace nolt::server {
namespace {

namespace json = base::json;

// Every queued frame of the socket, oldest first.
std::vector<Frame> drain(Client& c) {
  std::vector<Frame> out;
  while (auto f = c.nextFrame()) out.push_back(std::move(f));
  return out;
}

TEST(Registry, AFrameForSeveralSocketsIsEncodedOnceAndShared) {
  Hub hub(std::make_shared<base::ManualClock>());
  auto a1 = std::make_shared<Client>("a", "");
  auto a2 = std::make_shared<Client>("a", "");
  auto b = std::make_shared<Client>("b", "");
  for (const auto& c : {a1, a2, b}) ASSERT_TRUE(hub.registry.Add(c));
  for (const auto& c : {a1, a2, b}) drain(*c);  // presence from registering

  const json::object data{{"n", 1}};
  const std::string bytes = R"({"data":{"n":1},"type":"t"})";
  hub.registry.Broadcast("t", data);
  hub.registry.BroadcastTo({"a", "b", "b"}, "t", data);  // a name twice: its sockets get it twice
  {
    StateLock lock(hub.rt);
    hub.registry.userCallEventLocked(lock, "a", "t", data);
  }
  auto fa1 = drain(*a1), fa2 = drain(*a2), fb = drain(*b);
  ASSERT_EQ(fa1.size(), 3u);
  ASSERT_EQ(fa2.size(), 3u);
  ASSERT_EQ(fb.size(), 3u);
  for (const auto& f : {fa1[0], fa1[1], fa1[2], fb[0], fb[1], fb[2]}) EXPECT_EQ(*f, bytes);
  // One encoded frame per send, shared by every recipient's queue.
  EXPECT_EQ(fa1[0], fb[0]);
  EXPECT_EQ(fa1[0], fa2[0]);
  EXPECT_EQ(fa1[1], fb[1]);
  EXPECT_EQ(fb[1], fb[2]);
  EXPECT_EQ(fa1[2], fa2[2]);
  EXPECT_NE(fa1[0], fa1[1]);
  hub.registry.Close();
}

TEST(WorkGate, CloseWaitsForAdmittedWorkThenRefusesMore) {
  using namespace std::chrono_literals;
  WorkGate gate;
  ASSERT_TRUE(gate.enter());
  std::atomic<bool> closed{false};
  auto closing = std::async(std::launch::async, [&] {
    gate.close();
    closed = true;
  });
  // Closing is blocked while admitted work runs, and admits nothing new meanwhile.
  while (gate.enter()) gate.leave();
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(closed);
  gate.leave();
  closing.get();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(gate.enter());
}

}  // namespace
}  // namespace nolt::server
