// Who may hold what of a bound, and who makes way when it is full: the
// shares of anonymous and credentialed holders, the order in which holders
// make way, and that a live holder never does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/fair_share.hpp"

namespace web_fair_share_test {

using namespace std::chrono_literals;
using web::detail::FairShare;
using web::detail::Party;
using web::detail::Standing;
using Clock = FairShare::Clock;

const Clock::time_point t0{};

Party anonymous(const char* address) { return Party{.address = address}; }
Party signed_in(const char* address, const char* sender, const char* account = "") {
  return Party{.address = address, .sender = sender, .account = account};
}

TEST(FairShare, AHolderPastItsOwnShareIsRefusedAndTheOthersKeepTheirs) {
  FairShare bound({.total = 100, .anonymous = 30, .anonymous_per_address = 10, .per_sender = 40, .per_account = 60});
  struct Step {
    const char* what;
    FairShare::Id id;
    Party party;
    std::uint64_t amount;
    FairShare::Refusal refusal;
  };
  const std::vector<Step> steps{
      {"an anonymous body within its address's share", 1, anonymous("a"), 10, FairShare::Refusal::none},
      {"one byte more from that address", 2, anonymous("a"), 1, FairShare::Refusal::own_share},
      {"another address", 3, anonymous("b"), 10, FairShare::Refusal::none},
      {"a third", 4, anonymous("c"), 10, FairShare::Refusal::none},
      // The anonymous pool is full, and of holders as greedy as the asker.
      {"a fourth address", 5, anonymous("d"), 10, FairShare::Refusal::full},
      {"a session within its share, from a full anonymous address", 6, signed_in("a", "s1", "admin"), 40,
       FairShare::Refusal::none},
      {"the same session past it", 7, signed_in("a", "s1", "admin"), 1, FairShare::Refusal::own_share},
      {"another session of the account, within the account's share", 8, signed_in("b", "s2", "admin"), 20,
       FairShare::Refusal::none},
      {"past the account's share", 9, signed_in("c", "s3", "admin"), 1, FairShare::Refusal::own_share},
  };
  for (const auto& step : steps) {
    auto verdict = bound.enter(step.id, step.party, step.party.sender.empty() ? Standing::anonymous
                                                                              : Standing::credentialed,
                               step.amount, t0);
    EXPECT_EQ(verdict.refusal, step.refusal) << step.what;
    EXPECT_EQ(verdict.taken, step.refusal == FairShare::Refusal::none) << step.what;
    EXPECT_TRUE(verdict.shed.empty()) << step.what;
  }
  EXPECT_EQ(bound.held(), 90u);
  EXPECT_EQ(bound.held_anonymously(), 30u);
  bound.leave(1);
  EXPECT_TRUE(bound.enter(2, anonymous("a"), Standing::anonymous, 10, t0).taken) << "the share came back";
}

// Each case fills a bound (of 4 units unless it says otherwise) with its
// holders, then a newcomer asks; the case says which holders, if any, make
// way.
TEST(FairShare, AFullBoundShedsTheOneThatProvesTheLeastOrHoldsTheMostNeverALiveOne) {
  struct Holder {
    Party party;
    Standing standing;
    std::uint64_t amount;
    Clock::duration idle;  // since its last activity, before the newcomer asks
  };
  struct Case {
    const char* what;
    std::vector<Holder> holders;  // ids 1..n
    Party newcomer;
    Standing standing;
    std::uint64_t amount;
    bool taken;
    std::vector<FairShare::Id> shed;
    FairShare::Shares shares = {.total = 4};
  };
  const auto x = anonymous("x");
  const auto g = anonymous("g");
  const auto s = signed_in("y", "s");
  const std::vector<Case> cases{
      {"an unproven holder makes way for an anonymous newcomer",
       {{x, Standing::anonymous, 1, 0s}, {x, Standing::unproven, 1, 0s}, {x, Standing::anonymous, 1, 0s},
        {x, Standing::anonymous, 1, 0s}},
       anonymous("n"), Standing::anonymous, 1, true, {2}},
      {"of unproven holders, the one idle longest",
       {{x, Standing::unproven, 1, 1s}, {x, Standing::unproven, 1, 9s}, {x, Standing::unproven, 1, 5s},
        {x, Standing::live, 1, 0s}},
       anonymous("n"), Standing::unproven, 1, true, {2}},
      {"anonymous holders as greedy as an anonymous newcomer stay",
       {{x, Standing::anonymous, 1, 9s}, {x, Standing::anonymous, 1, 0s}, {x, Standing::anonymous, 1, 0s},
        {x, Standing::anonymous, 1, 0s}},
       anonymous("n"), Standing::anonymous, 1, false, {}},
      {"a credentialed newcomer sheds the anonymous holder holding the most",
       {{x, Standing::anonymous, 1, 0s}, {x, Standing::anonymous, 2, 0s}, {s, Standing::credentialed, 1, 0s}},
       signed_in("z", "t"), Standing::credentialed, 2, true, {2}},
      {"a credentialed holder greedier than the newcomer makes way",
       {{signed_in("y", "a"), Standing::credentialed, 3, 0s}, {signed_in("y", "b"), Standing::credentialed, 1, 0s}},
       signed_in("z", "t"), Standing::credentialed, 1, true, {1}},
      {"live holders never make way: the newcomer is refused",
       {{x, Standing::live, 1, 60s}, {s, Standing::live, 1, 60s}, {x, Standing::live, 1, 60s},
        {x, Standing::live, 1, 60s}},
       signed_in("z", "t"), Standing::credentialed, 1, false, {}},
      {"as many as it takes, weakest first",
       {{x, Standing::anonymous, 1, 2s}, {x, Standing::unproven, 1, 0s}, {s, Standing::live, 1, 0s},
        {x, Standing::anonymous, 1, 1s}},
       signed_in("z", "t"), Standing::credentialed, 3, true, {2, 1, 4}},
      {"nothing is shed when even all that may make way would not be room enough",
       {{x, Standing::anonymous, 1, 0s}, {s, Standing::live, 1, 0s}, {s, Standing::live, 1, 0s},
        {s, Standing::live, 1, 0s}},
       signed_in("z", "t"), Standing::credentialed, 2, false, {}},
      // Its address's share and the total are both full: one holder of its
      // own address frees both, rather than one of another address and then
      // one of its own.
      {"one holder of the asker's address frees both its address's share and the total",
       {{x, Standing::unproven, 1, 9s}, {anonymous("a"), Standing::anonymous, 1, 1s},
        {anonymous("a"), Standing::anonymous, 1, 5s}, {x, Standing::anonymous, 1, 0s}},
       signed_in("a", "t"), Standing::credentialed, 1, true, {3}, {.total = 4, .per_address = 2}},
      {"with none of its own address that may, nothing is shed",
       {{x, Standing::unproven, 1, 9s}, {signed_in("a", "u"), Standing::credentialed, 1, 1s},
        {signed_in("a", "v"), Standing::credentialed, 1, 5s}, {x, Standing::anonymous, 1, 0s}},
       signed_in("a", "t"), Standing::credentialed, 1, false, {}, {.total = 4, .per_address = 2}},
      // No holder may make way by its standing; an address past its fair part does.
      {"an address past its fair part gives up its idlest holder",
       {{g, Standing::anonymous, 1, 1s}, {g, Standing::anonymous, 1, 9s}, {g, Standing::anonymous, 1, 5s},
        {x, Standing::anonymous, 1, 60s}},
       anonymous("n"), Standing::anonymous, 1, true, {2}, {.total = 4, .greedy_above = 2}},
      {"its weakest before its idlest",
       {{g, Standing::credentialed, 1, 9s}, {g, Standing::anonymous, 1, 1s}, {g, Standing::idle, 1, 0s},
        {x, Standing::anonymous, 1, 60s}},
       anonymous("n"), Standing::anonymous, 1, true, {3}, {.total = 4, .greedy_above = 2}},
      {"not for an asker whose address holds more than half as much",
       {{g, Standing::anonymous, 1, 1s}, {g, Standing::anonymous, 1, 9s}, {g, Standing::anonymous, 1, 5s},
        {x, Standing::anonymous, 1, 60s}, {x, Standing::anonymous, 1, 60s}},
       x, Standing::anonymous, 1, false, {}, {.total = 5, .greedy_above = 2}},
      {"nor within its fair part",
       {{g, Standing::anonymous, 1, 1s}, {g, Standing::anonymous, 1, 9s}, {x, Standing::anonymous, 1, 5s},
        {anonymous("y"), Standing::anonymous, 1, 60s}},
       anonymous("n"), Standing::anonymous, 1, false, {}, {.total = 4, .greedy_above = 2}},
      {"never a live holder, nor a credentialed one for an asker without credentials",
       {{g, Standing::credentialed, 1, 9s}, {g, Standing::live, 1, 9s}, {g, Standing::credentialed, 1, 9s},
        {x, Standing::anonymous, 1, 60s}},
       anonymous("n"), Standing::anonymous, 1, false, {}, {.total = 4, .greedy_above = 2}},
      {"a credentialed one for a credentialed asker, after those weaker than it",
       {{g, Standing::credentialed, 1, 9s}, {g, Standing::live, 1, 9s}, {g, Standing::credentialed, 1, 5s},
        {x, Standing::anonymous, 1, 0s}},
       signed_in("n", "t"), Standing::credentialed, 2, true, {4, 1}, {.total = 4, .greedy_above = 1}},
  };
  for (const auto& c : cases) {
    FairShare bound(c.shares);
    const auto now = t0 + 1h;
    FairShare::Id id = 0;
    for (const auto& holder : c.holders) {
      ASSERT_TRUE(bound.enter(++id, holder.party, holder.standing, holder.amount, now - 2h).taken) << c.what;
      bound.note_activity(id, now - holder.idle);
    }
    const auto before = bound.held();
    auto verdict = bound.enter(99, c.newcomer, c.standing, c.amount, now);
    EXPECT_EQ(verdict.taken, c.taken) << c.what;
    EXPECT_EQ(verdict.shed, c.shed) << c.what;
    for (auto shed : c.shed) EXPECT_FALSE(bound.holds(shed)) << c.what;
    if (!c.taken) EXPECT_EQ(bound.held(), before) << c.what;
    EXPECT_LE(bound.held(), c.shares.total) << c.what;
    // What enter decides is what consider foresaw.
    if (!c.taken) EXPECT_FALSE(bound.consider(c.newcomer, c.standing, c.amount, now).taken) << c.what;
  }
}

// Of the holders that may make way, the one holding the most goes first,
// wherever it stands in the order the holders came in (and so in a hash
// table's order), and although the others are idler.
TEST(FairShare, TheHolderHoldingTheMostMakesWayWhereverItCameIn) {
  for (std::size_t greediest = 0; greediest < 4; ++greediest) {
    FairShare bound({.total = 10});
    std::vector<std::uint64_t> amounts{2, 2, 2, 2};
    amounts[greediest] = 4;
    const auto now = t0 + 1h;
    for (std::size_t i = 0; i < amounts.size(); ++i) {
      ASSERT_TRUE(bound.enter(i + 1, anonymous("x"), Standing::anonymous, amounts[i], now - 1h).taken);
      bound.note_activity(i + 1, now - std::chrono::seconds(10 * (i + 1)));  // the later, the idler
    }
    auto verdict = bound.enter(9, anonymous("n"), Standing::anonymous, 1, now);
    EXPECT_TRUE(verdict.taken) << greediest;
    EXPECT_EQ(verdict.shed, std::vector<FairShare::Id>{greediest + 1}) << greediest;
  }
}

TEST(FairShare, ASlowHolderRanksAsUnprovenAndAGrowingOneKeepsWhatItHeldWhenRefused) {
  FairShare bound({.total = 100, .min_rate = 10, .grace = 2s});
  const auto a = signed_in("venue", "a");
  const auto b = signed_in("venue", "b");
  ASSERT_TRUE(bound.enter(1, a, Standing::credentialed, 50, t0).taken);
  bound.note_progress(1, 50, t0 + 1s);  // 50 units in 10 s: 5 a second
  ASSERT_TRUE(bound.enter(2, b, Standing::credentialed, 40, t0).taken);
  bound.note_progress(2, 200, t0 + 1s);

  // Within the grace nobody is slow, and the newcomer may not shed its equal.
  auto early = bound.enter(3, signed_in("venue", "c"), Standing::credentialed, 50, t0 + 1s);
  EXPECT_FALSE(early.taken);

  auto later = bound.enter(3, signed_in("venue", "c"), Standing::credentialed, 50, t0 + 10s);
  EXPECT_TRUE(later.taken);
  EXPECT_EQ(later.shed, std::vector<FairShare::Id>{1}) << "the trickling body makes way";

  // Growing past the bound with only an equal in the way: refused, keeping its 50.
  auto grown = bound.grow(3, 20, t0 + 10s);
  EXPECT_FALSE(grown.taken);
  EXPECT_EQ(bound.held_by(3), 50u);
  bound.give_back(3, 30);
  EXPECT_TRUE(bound.grow(3, 20, t0 + 10s).taken);
  EXPECT_EQ(bound.held(), 80u);
}

TEST(FairShare, ACredentialedVenueBehindOneAddressIsBoundedByItsAddressShareOnlyAsAWhole) {
  FairShare bound({.total = 1000, .anonymous = 100, .anonymous_per_address = 10, .per_address = 900, .per_sender = 200});
  for (FairShare::Id id = 1; id <= 4; ++id) {
    const std::string sender = "s" + std::to_string(id);
    EXPECT_TRUE(bound.enter(id, Party{.address = "nat", .sender = sender}, Standing::credentialed, 200, t0).taken);
  }
  ASSERT_TRUE(bound.enter(5, anonymous("nat"), Standing::anonymous, 10, t0).taken);
  // The address's whole share is full: its anonymous holder makes way for its signed-in one.
  auto verdict = bound.enter(6, signed_in("nat", "s6"), Standing::credentialed, 100, t0);
  EXPECT_TRUE(verdict.taken);
  EXPECT_EQ(verdict.shed, std::vector<FairShare::Id>{5});
  EXPECT_EQ(bound.held_by_address("nat"), 900u);
}

// A sender's and an account's own share: past it the asker is refused,
// unless a holder of its own shows less of itself (a body too slow for its
// size, after its grace), which makes way for it; one that keeps pace never
// does, even holding more.
TEST(FairShare, AnAccountsSlowHolderMakesWayForThatAccountsNewcomer) {
  FairShare bound({.total = 100, .per_sender = 30, .per_account = 30, .min_rate = 10, .grace = 2s});
  const auto admin = [](const char* session) { return signed_in("desk", session, "admin"); };
  ASSERT_TRUE(bound.enter(1, admin("s1"), Standing::credentialed, 20, t0).taken);
  ASSERT_TRUE(bound.enter(2, admin("s2"), Standing::credentialed, 10, t0).taken);
  bound.note_progress(2, 1000, t0 + 1s);  // keeps pace
  ASSERT_TRUE(bound.enter(3, signed_in("desk", "t", "secretary"), Standing::credentialed, 20, t0).taken);

  auto within_grace = bound.enter(4, admin("s3"), Standing::credentialed, 10, t0 + 1s);
  EXPECT_EQ(within_grace.refusal, FairShare::Refusal::own_share) << "nobody is slow yet";
  auto later = bound.enter(4, admin("s3"), Standing::credentialed, 10, t0 + 10s);
  EXPECT_TRUE(later.taken);
  EXPECT_EQ(later.shed, std::vector<FairShare::Id>{1}) << "the account's trickling holder, not the other account's";
  auto past = bound.enter(5, admin("s4"), Standing::credentialed, 15, t0 + 10s);
  EXPECT_EQ(past.refusal, FairShare::Refusal::own_share) << "the account's holders keeping pace stay";
  EXPECT_TRUE(bound.holds(2) && bound.holds(3));

  // A session's own share, the same way.
  FairShare places({.total = 10, .per_sender = 2, .min_rate = 10, .grace = 2s});
  ASSERT_TRUE(places.enter(1, signed_in("a", "s"), Standing::credentialed, 1, t0).taken);
  ASSERT_TRUE(places.enter(2, signed_in("b", "s"), Standing::credentialed, 1, t0).taken);
  places.note_progress(1, 1000, t0 + 1s);
  auto third = places.enter(3, signed_in("c", "s"), Standing::credentialed, 1, t0 + 10s);
  EXPECT_TRUE(third.taken);
  EXPECT_EQ(third.shed, std::vector<FairShare::Id>{2});
}

// Of the anonymous pool, the floor kept for short holders: one holding more
// never takes it, however the pool fills, so a login still finds room while
// large bodies are held (live, they never make way).
TEST(FairShare, ShortHoldersKeepAFloorOfTheAnonymousPool) {
  FairShare bound({.total = 10'000, .anonymous = 1'000, .anonymous_per_address = 600, .short_floor = 100,
                   .short_amount = 60});
  ASSERT_TRUE(bound.enter(1, anonymous("a"), Standing::live, 500, t0).taken);
  ASSERT_TRUE(bound.enter(2, anonymous("b"), Standing::live, 400, t0).taken);
  EXPECT_EQ(bound.enter(3, anonymous("c"), Standing::anonymous, 61, t0).refusal, FairShare::Refusal::full)
      << "a body past the short size meets the pool less its floor";
  for (FairShare::Id id = 4; id < 6; ++id) {
    EXPECT_TRUE(bound.enter(id, anonymous("d"), Standing::anonymous, 50, t0).taken) << "a login in the floor";
  }
  EXPECT_EQ(bound.held_anonymously(), 1'000u);
  // A short holder grows past the short size: the floor is no longer its.
  bound.leave(5);
  EXPECT_FALSE(bound.grow(4, 20, t0).taken);
  EXPECT_EQ(bound.held_by(4), 50u);
}

}  // namespace web_fair_share_test
