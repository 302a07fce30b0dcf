// The kept answers of the polled screens: a text cut into parts is one gzip
// member that a reader decodes as the text, a part that comes again is not
// compressed again, a text that differs only where it says when it was built
// holds the same content; and a screen's kept answer: one build at a time,
// a reader that came before a change was answered gets the answer built last
// while the next is under way, one that came after waits for it.
#include "core/pipeline/kept_answer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/read_model_cache.hpp"
#include "support/bounded_wait.hpp"
#include "support/test_gate.hpp"
#include "util/time.hpp"
#include "web/gzip.hpp"

namespace core_pipeline_kept_answer_test {

using Json = nlohmann::ordered_json;

// A JSON text of `rows` rows, each long enough to compress, with a cut
// before every `every`-th row.
core::AnswerText rows_text(int rows, int every, const std::string& changed_row = "") {
  core::AnswerText text;
  text.append("{\"rows\":[");
  for (int i = 0; i < rows; ++i) {
    if (every > 0 && i % every == 0) text.cut();
    if (i > 0) text.append(",");
    const std::string row = i == rows / 2 && !changed_row.empty() ? changed_row : "lifter " + std::to_string(i);
    text.append_json(Json{{"name", row}, {"club", "Tampereen Voimailijat"}, {"lifts", {150.5, 100.0, 180.0}}});
  }
  text.cut();
  text.append("]}\n");
  return text;
}

TEST(KeptAnswerTest, PartsMakeOneGzipMemberAndAPartThatComesAgainIsNotCompressedAgain) {
  struct Case {
    const char* name;
    core::AnswerText text;
  };
  core::AnswerText odd_cuts = rows_text(40, 0);
  odd_cuts.cuts = {0, 0, 7, 7, 500, odd_cuts.text.size(), odd_cuts.text.size() + 9};
  std::vector<Case> cases{
      {"no cuts", rows_text(200, 0)},
      {"a cut every ten rows", rows_text(200, 10)},
      {"a cut before every row", rows_text(50, 1)},
      {"cuts at the ends, twice and past the end", std::move(odd_cuts)},
  };
  for (auto& c : cases) {
    const std::string expected = c.text.text;
    const auto answer = core::make_kept_answer(std::move(c.text));
    ASSERT_TRUE(answer->gzip) << c.name;
    EXPECT_LT(answer->gzip->size(), expected.size()) << c.name;
    EXPECT_EQ(web::gzip_decompress(*answer->gzip), expected) << c.name;
    EXPECT_EQ(*answer->text, expected) << c.name;
  }

  const auto first = core::make_kept_answer(rows_text(200, 10));
  std::uint64_t compressions = core::kept_answer_compressions();
  const auto same = core::make_kept_answer(rows_text(200, 10), first.get());
  EXPECT_EQ(core::kept_answer_compressions(), compressions) << "every part came again";
  EXPECT_EQ(same->etag, first->etag);
  EXPECT_EQ(*same->gzip, *first->gzip);

  core::AnswerText one_row_changed = rows_text(200, 10, "lifter renamed");
  const std::string expected = one_row_changed.text;
  const auto changed = core::make_kept_answer(std::move(one_row_changed), first.get());
  EXPECT_EQ(core::kept_answer_compressions(), compressions + 1);
  EXPECT_NE(changed->etag, first->etag);
  EXPECT_EQ(web::gzip_decompress(*changed->gzip), expected);

  // Too short to pay: no gzip bytes, the text as it is.
  core::AnswerText small;
  small.append("{\"a\":1}");
  small.cut();
  small.append("\n");
  EXPECT_FALSE(core::make_kept_answer(std::move(small))->gzip);
}

TEST(KeptAnswerTest, OnlyTheBuildTimesMayDifferInTheSameContent) {
  const Json payload{{"generated_at", "2026-05-01T12:00:00Z"},
                     {"inner", {{"generated_at", "2026-05-01T12:00:00Z"}, {"deep", {{"generated_at", "x"}}}}}};
  core::AnswerText kept_text;
  kept_text.append_json(payload, 2);
  EXPECT_EQ(kept_text.text, payload.dump());
  EXPECT_EQ(kept_text.stamps.size(), 2u) << "the members down to two levels";
  const auto kept = core::make_kept_answer(kept_text);

  Json later = payload;
  later["generated_at"] = "2026-05-01T12:00:07Z";
  later["inner"]["generated_at"] = "2026-05-01T12:00:09Z";
  core::AnswerText later_text;
  later_text.append_json(later, 2);
  EXPECT_TRUE(core::same_content(later_text, *kept));

  Json deeper = payload;
  deeper["inner"]["deep"]["generated_at"] = "y";  // below the noted levels: content
  core::AnswerText deeper_text;
  deeper_text.append_json(deeper, 2);
  EXPECT_FALSE(core::same_content(deeper_text, *kept));

  core::AnswerText longer;
  longer.append_json(Json{{"generated_at", "2026-05-01T12:00:07.5Z"}, {"inner", payload["inner"]}}, 2);
  EXPECT_FALSE(core::same_content(longer, *kept));
}

// A screen whose builds the test lets through one at a time.
class KeptScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { util::set_clock(clock_); }
  void TearDown() override {
    open();
    util::set_clock(nullptr);
  }

  // Builds wait until the test opens them; each writes the state's number.
  core::KeptScreen::Build build(const std::shared_ptr<const void>&) {
    gate_.pass();
    core::KeptScreen::Build made;
    made.generation = core::read_model_cache().generation();
    made.text = core::AnswerText{};
    made.text->append_json(Json{{"generated_at", util::current_iso_timestamp()}, {"state", content_}}, 1);
    return made;
  }
  void close() { gate_.close(); }
  void open() { gate_.open(); }
  int entered() { return gate_.entered(); }
  std::future<std::shared_ptr<const core::KeptAnswer>> read_async() {
    return std::async(std::launch::async, [this] { return screen_.answer(); });
  }

  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>();
  core_test::CountingGate gate_{true};
  int content_ = 1;
  core::KeptScreen screen_{[this](const std::shared_ptr<const void>& basis) { return build(basis); }, 1.0};
};

TEST_F(KeptScreenTest, AReaderWaitsOnlyForAChangeAnsweredBeforeItCame) {
  core::publish_read_model_changes();
  const auto first = screen_.answer();
  EXPECT_EQ(screen_.answer(), first);
  EXPECT_EQ(screen_.builds(), 1u);

  // A change made, not yet answered: the next read builds (held here); a
  // reader meanwhile gets the answer built last at once.
  close();
  content_ = 2;
  core::invalidate_read_models();
  auto building = read_async();
  ASSERT_TRUE(core_test::wait_until([this] { return entered() == 2; }));
  EXPECT_EQ(core_test::wait_within(read_async(), "a read before the change is answered"), first);

  // The change answered: a reader now waits for the build that holds it,
  // and starts none of its own.
  core::publish_read_model_changes();
  auto after = read_async();
  ASSERT_TRUE(core_test::wait_until([this] { return screen_.waiting() == 1; }));
  EXPECT_EQ(after.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  open();
  const auto built = core_test::wait_within(building, "the build");
  EXPECT_NE(built->etag, first->etag);
  EXPECT_EQ(core_test::wait_within(after, "the read after the change"), built);
  EXPECT_EQ(screen_.builds(), 2u);
  EXPECT_EQ(entered(), 2);
}

TEST_F(KeptScreenTest, ARebuildOfTheSameContentKeepsTheAnswerAndItsTag) {
  const auto first = screen_.answer();
  // Past the recheck age the answer is built again; a later build time alone
  // is no new content.
  clock_->advance(std::chrono::milliseconds(1200));
  EXPECT_EQ(screen_.answer(), first);
  EXPECT_EQ(screen_.builds(), 2u);
  EXPECT_EQ(screen_.answers_made(), 1u);

  content_ = 3;
  clock_->advance(std::chrono::milliseconds(1200));
  const auto changed = screen_.answer();
  EXPECT_NE(changed->etag, first->etag);
  EXPECT_EQ(Json::parse(*changed->text)["state"], 3);
  EXPECT_EQ(screen_.answers_made(), 2u);
}

}  // namespace core_pipeline_kept_answer_test
