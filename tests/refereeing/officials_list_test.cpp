// The meet officials list through its routes: the server's ids and times,
// the normal form of every record, and an official's picture that only its
// own deletion removes.
#include <filesystem>
#include <string>
#include <vector>

#include "core/media/profile_media.hpp"
#include "core/view/officials.hpp"
#include "officials_desk_fixture.hpp"

namespace refereeing_officials_list_test {

using Json = nlohmann::ordered_json;
using refereeing_test::OfficialsDeskTest;
namespace fs = std::filesystem;

// Its two helpers bypass the routes. One reads what the server holds, the other plants a picture
// name that a request body cannot set, so a test can compare a route's answer with the state
// behind it.
class OfficialsListTest : public OfficialsDeskTest {
 protected:
  // The default covers a state with no officials key yet, and returning by value means the list
  // can be examined after the callback has ended.
  Json stored() {
    return locked([](core::State& s) { return s.COMPETITION_INFO.value("officials", Json::array()); });
  }
  // A picture as the upload route leaves it: a file in the profile folder,
  // named on the official's record.
  fs::path picture_of(const std::string& official_id, const std::string& filename) {
    // The name is joined to the folder unchecked, so "../keep.jpg" lands one level above it. The
    // picture test below depends on that.
    const fs::path file = core::profile_image_dir() / filename;
    core_test::write_file(file, "jpeg bytes");
    locked([&](core::State& s) {
      // An id that matches no record changes nothing and raises no error, so create the official
      // before calling this.
      for (Json& official : s.COMPETITION_INFO["officials"]) {
        if (official["id"] == official_id) official["profile_image_filename"] = filename;
      }
      // Saving in the same callback as the change puts the picture's name in the state file as
      // well as in memory.
      core::save_state();
      return 0;
    });
    return file;
  }
};

TEST_F(OfficialsListTest, AddChangeAndRemove) {
  auto nameless = call("POST", "/api/officials", {{"roles", {"secretary"}}}, "secretary");
  EXPECT_EQ(nameless.status, 400);
  EXPECT_EQ(error_of(nameless), "Toimitsijan nimi ja vähintään yksi tehtävä vaaditaan.");
  // A null body must give the same 400 and text as a missing name, not a parse error of its own.
  auto unreadable = call("POST", "/api/officials", nullptr, "secretary");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(error_of(unreadable), "Toimitsijan nimi ja vähintään yksi tehtävä vaaditaan.");
  // The role decides here: a speaker gets 403 before the missing duty could give the 400 seen
  // above.
  EXPECT_EQ(call("POST", "/api/officials", {{"name", "X"}}, "speaker").status, 403);

  // The server's id and times, whatever the body says; no valid duty is "other".
  auto created = call("POST", "/api/officials",
                      {{"name", " Pekka Puhuja "},
                       {"roles", {"astronaut"}},
                       {"id", "official-mine"},
                       {"created_at", "2000-01-01T00:00:00Z"},
                       {"updated_at", "2000-01-01T00:00:00Z"},
                       {"duty_dates", {"2026-05-02", "2026-05-01", "huomenna"}}},
                      "secretary");
  ASSERT_EQ(created.status, 201) << created.body;
  const Json answer = parse(created);
  EXPECT_EQ(answer["message"], "created");
  // A duty added to or removed from the offered options changes this count.
  EXPECT_EQ(answer["role_options"].size(), 17u);
  EXPECT_TRUE(answer["competition"].is_object());
  ASSERT_EQ(answer["officials"].size(), 1u);
  const Json pekka = answer["officials"][0];
  // "official-mine" also starts with "official-", so the prefix check on the next line could not
  // show by itself that the body's id was dropped.
  EXPECT_NE(pekka["id"], "official-mine");
  EXPECT_EQ(pekka["id"].get<std::string>().rfind("official-", 0), 0u);
  EXPECT_NE(pekka["created_at"], "2000-01-01T00:00:00Z");
  EXPECT_NE(pekka["updated_at"], "2000-01-01T00:00:00Z");
  EXPECT_EQ(pekka["name"], "Pekka Puhuja");
  EXPECT_EQ(pekka["roles"], Json::array({"other"}));
  // The dates come back sorted, and "huomenna", which is not a date, is dropped without refusing
  // the request.
  EXPECT_EQ(pekka["duty_dates"], Json::array({"2026-05-01", "2026-05-02"}));
  const std::string id = pekka["id"];

  // A change keeps the path's id and creation time; emptying the name changes nothing.
  const std::string before = state_file_text();
  // Two blanks count as an empty name once trimmed. Comparing the whole state file afterwards
  // would also catch a refused change that had touched a time.
  auto emptied = call("PATCH", "/api/officials/" + id, {{"name", "  "}}, "executive");
  EXPECT_EQ(emptied.status, 400);
  EXPECT_EQ(error_of(emptied), "Toimitsijan nimi ja vähintään yksi tehtävä vaaditaan.");
  EXPECT_EQ(state_file_text(), before);
  auto missing = call("PATCH", "/api/officials/official-none", {{"name", "X"}}, "secretary");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "Toimitsijaa ei löytynyt.");
  // The body carries no name, yet the change passes: fields left out keep their stored values, and
  // the name check below confirms it.
  auto changed = call("PATCH", "/api/officials/" + id,
                      {{"id", "official-other"}, {"roles", {"speaker", "jury"}}, {"created_at", "1999"}}, "secretary");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(parse(changed)["message"], "updated");
  const Json now = parse(changed)["officials"][0];
  EXPECT_EQ(now["id"], id);
  EXPECT_EQ(now["name"], "Pekka Puhuja");
  EXPECT_EQ(now["roles"], Json::array({"speaker", "jury"}));
  EXPECT_EQ(now["created_at"], pekka["created_at"]);

  // The list survives a restart.
  restart();
  // After the restart the roles can only come from the saved file, so this also checks that the
  // change was written to disk.
  const Json listed = parse(call("GET", "/api/officials", nullptr, "admin"));
  ASSERT_EQ(listed["officials"].size(), 1u);
  EXPECT_EQ(listed["officials"][0]["roles"], Json::array({"speaker", "jury"}));

  auto unknown = call("DELETE", "/api/officials/official-none", nullptr, "secretary");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_of(unknown), "Toimitsijaa ei löytynyt.");
  // The picture has to be on the record before the deletion, which finds the file through the
  // stored name.
  const fs::path picture = picture_of(id, "official-pekka.jpg");
  auto deleted = call("DELETE", "/api/officials/" + id, nullptr, "secretary");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(parse(deleted)["message"], "deleted");
  EXPECT_EQ(parse(deleted)["officials"], Json::array());
  EXPECT_FALSE(fs::exists(picture));
  EXPECT_EQ(stored(), Json::array());
}

TEST_F(OfficialsListTest, ABodyCannotPointAnOfficialAtAnotherPicture) {
  const std::string owner = parse(call("POST", "/api/officials", {{"name", "Kuvan Omistaja"}}, "secretary"))["officials"][0]["id"];
  const fs::path picture = picture_of(owner, "official-owner.jpg");
  // Neither a new official nor a change of one takes a picture from the body.
  auto created = call("POST", "/api/officials", {{"name", "Toinen"}, {"profile_image_filename", "official-owner.jpg"}},
                      "secretary");
  ASSERT_EQ(created.status, 201);
  // The new official is appended, so the owner stays at index 0 and this one is at index 1 in the
  // answers below.
  const std::string other = parse(created)["officials"][1]["id"];
  EXPECT_EQ(parse(created)["officials"][1]["profile_image_filename"], "");
  auto changed = call("PATCH", "/api/officials/" + other, {{"profile_image_filename", "../official-owner.jpg"}},
                      "secretary");
  ASSERT_EQ(changed.status, 200);
  EXPECT_EQ(parse(changed)["officials"][1]["profile_image_filename"], "");
  // An empty name must not clear the picture either, or the file would stay behind with no record
  // naming it.
  auto cleared = call("PATCH", "/api/officials/" + owner, {{"profile_image_filename", ""}}, "secretary");
  EXPECT_EQ(parse(cleared)["officials"][0]["profile_image_filename"], "official-owner.jpg");
  // Had either request put the owner's file name on this record, deleting it would take the
  // owner's picture with it.
  ASSERT_EQ(call("DELETE", "/api/officials/" + other, nullptr, "secretary").status, 200);
  EXPECT_TRUE(fs::exists(picture));

  // A file outside the picture folder is never removed, even when a stored
  // record names a way out of it.
  const fs::path outside = server_->data() / "keep.jpg";
  core_test::write_file(outside, "keep");
  // This replaces the stored name with one that climbs out of the folder. The deletion must still
  // succeed and leave that file alone.
  picture_of(owner, "../keep.jpg");
  ASSERT_EQ(call("DELETE", "/api/officials/" + owner, nullptr, "secretary").status, 200);
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(OfficialsListTest, TheListIsCappedRatherThanLosingANewOfficial) {
  Json many = Json::array();
  // The list is filled exactly to the cap, so one more official is the first that does not fit.
  for (std::size_t i = 0; i < core::MAX_COMPETITION_OFFICIALS; ++i) {
    many.push_back({{"id", "official-" + std::to_string(i)}, {"name", "N" + std::to_string(i)}});
  }
  locked([&](core::State& s) {
    s.COMPETITION_INFO["officials"] = many;
    core::save_state();
    return 0;
  });
  auto refused = call("POST", "/api/officials", {{"name", "Viimeinen"}}, "secretary");
  EXPECT_EQ(refused.status, 400);
  // The number is part of the message, so a change of MAX_COMPETITION_OFFICIALS needs this text
  // changed too.
  EXPECT_EQ(error_of(refused), "Toimitsijoita voi olla enintään 500.");
  // An unchanged size shows that the new official was not added beyond the cap.
  EXPECT_EQ(stored().size(), core::MAX_COMPETITION_OFFICIALS);
}

}  // namespace refereeing_officials_list_test
