// A Socket.IO event that changes the competition is committed the way a
// mutating request is: readers are not held while its file is written, its
// broadcast and its acknowledgement go out only once the file holds the
// change, and a failed write undoes it and acknowledges nothing.
#include "core/pipeline/socket_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/pipeline/push.hpp"
#include "core/store/state_file.hpp"
#include "support/app_test_support.hpp"
#include "support/emit_recorder.hpp"
#include "support/held_state_write.hpp"
#include "util/atomic_file.hpp"
#include "web/test_client.hpp"

namespace core_pipeline_socket_events_test {

using Json = nlohmann::ordered_json;
using core_test::InProcessServer;
using core_test::TempDir;

class SocketEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<InProcessServer>(dir_.path(), InProcessServer::Options{});
    server_->runtime().stop_competition_automation();
    recorder_ = std::make_unique<core_test::EmitRecorder>(server_->runtime().socketio());
    // A handler as the refereeing events are written: lock, change, save,
    // broadcast, acknowledge.
    core::on_socket_event(server_->runtime().socketio(), "rename",
                          [](const web::SocketContext&, const nlohmann::json& args,
                             const std::function<void(const nlohmann::json&)>* ack) {
                            std::lock_guard lock(core::STATE_IO_LOCK);
                            const std::string name = args.at(0).at("name");
                            core::state().COMPETITION_INFO["name"] = name;
                            core::save_state();
                            core::emit_socket_event("renamed", Json{{"name", name}});
                            if (ack != nullptr) (*ack)(nlohmann::json::array({{{"ok", true}}}));
                          });
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      core::state().COMPETITION_INFO["name"] = "Ennen";
      core::save_state();
    }
    file_ = core::get_state_file();
    ASSERT_EQ(socket_.connect("127.0.0.1", server_->port(), "/socket.io/?EIO=4&transport=websocket"), 101);
    ASSERT_EQ(socket_.receive().value_or("").substr(0, 1), "0");
    socket_.send_text("40");
    ASSERT_EQ(socket_.receive().value_or("").substr(0, 2), "40");
  }
  void TearDown() override {
    util::set_atomic_write_seams({});
    socket_.close();
    server_.reset();
    core_test::clear_core_state();
  }

  // The next event or acknowledgement frame (pings answered on the way).
  std::string next_frame() {
    for (int i = 0; i < 20; ++i) {
      auto frame = socket_.receive();
      if (!frame) break;
      if (*frame == "2") {
        socket_.send_text("3");
        continue;
      }
      return *frame;
    }
    return "";
  }
  std::vector<std::string> recorded() {
    std::vector<std::string> names;
    for (const auto& e : recorder_->all()) names.push_back(e.event + " " + e.payload["name"].get<std::string>());
    return names;
  }

  TempDir dir_;
  std::unique_ptr<InProcessServer> server_;
  std::unique_ptr<core_test::EmitRecorder> recorder_;
  std::filesystem::path file_;
  web::testing::WebSocketClient socket_;
};

TEST_F(SocketEventsTest, ReadersAreFreeWhileTheEventsSaveIsWrittenAndTheAckFollowsTheWrite) {
  const std::string before = core_test::read_file(file_);
  persistence_test::HeldStateWrite write;
  socket_.send_text(R"(420["rename",{"name":"Tuomarit"}])");
  write.wait_writing();
  // The file is on its way to disk: a reader takes the lock and sees the
  // change; nothing has been broadcast yet.
  ASSERT_TRUE(core::STATE_IO_LOCK.try_lock());
  EXPECT_EQ(core::state().COMPETITION_INFO["name"], "Tuomarit");
  core::STATE_IO_LOCK.unlock();
  EXPECT_EQ(core_test::read_file(file_), before);
  EXPECT_TRUE(recorded().empty());
  write.release();

  EXPECT_EQ(next_frame(), R"(42["renamed",{"name":"Tuomarit"}])");
  EXPECT_EQ(next_frame(), R"(430[{"ok":true}])");
  EXPECT_NE(core_test::read_file(file_).find("Tuomarit"), std::string::npos);
}

TEST_F(SocketEventsTest, AFailedWriteUndoesTheEventAndNeitherBroadcastsNorAcknowledges) {
  const std::string before = core_test::read_file(file_);
  std::atomic<int> failures{1};
  util::AtomicWriteSeams seams;
  seams.before_step = [&](util::AtomicWriteStep step, const std::filesystem::path& target) {
    if (step == util::AtomicWriteStep::write_chunk && target == file_ && failures.fetch_sub(1) > 0) {
      throw std::runtime_error("disk full");
    }
  };
  util::set_atomic_write_seams(seams);
  // Handlers of one connection run in order: the second starts after the
  // first one's failed write was undone, and its frames are the first.
  socket_.send_text(R"(421["rename",{"name":"Katoaa"}])");
  socket_.send_text(R"(422["rename",{"name":"Jää"}])");
  EXPECT_EQ(next_frame(), R"(42["renamed",{"name":"Jää"}])");
  EXPECT_EQ(next_frame(), R"(432[{"ok":true}])");
  EXPECT_EQ(recorded(), std::vector<std::string>{"renamed Jää"});
  const std::string now = core_test::read_file(file_);
  EXPECT_NE(now, before);
  EXPECT_EQ(now.find("Katoaa"), std::string::npos);
  std::lock_guard lock(core::STATE_IO_LOCK);
  EXPECT_EQ(core::state().COMPETITION_INFO["name"], "Jää");
}

}  // namespace core_pipeline_socket_events_test
