// The picture and logo routes over HTTP: guards, refusals that change
// nothing, linked records, removal of replaced files and the public answers.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/media/profile_media.hpp"
#include "core/model/records.hpp"
#include "core/model/state.hpp"
#include "core/store/state_file.hpp"
#include "util/byte_budget.hpp"
#include "support/accounts_test_support.hpp"
#include "support/bounded_wait.hpp"
#include "support/profile_media_test_support.hpp"

namespace core_view_profile_media_routes_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using accounts_test::AccountServer;
using web::testing::Client;
using web::testing::ClientResponse;

// The boundary here must be the same as the one written into the body by multipart(), or the
// server finds no parts.
const web::testing::HeaderList kMultipart = {{"Content-Type", "multipart/form-data; boundary=kuvaraja"}};

// Builds a body with one part. The field and the file name can be changed so that the refusal
// cases can send a wrong field or an empty name. The data goes in as raw bytes, zeros included.
std::string multipart(const std::string& data, const std::string& filename = "kuva.jpg",
                      const std::string& field = "file") {
  return "--kuvaraja\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--kuvaraja--\r\n";
}

json registration_record(const std::string& id) {
  return json{{"id", id},           {"first_name", "Anna"}, {"last_name", "Virtanen"},
              {"gender", "female"}, {"birth_year", 1990},   {"club_name", "Seura"},
              {"declared_category_id", "N_Naiset_63_PL"}};
}

// registration_id ties the lifter to a registration; the shared picture tests depend on this link.
json competitor_record(const std::string& id, const std::string& registration_id) {
  return json{{"id", id},          {"first_name", "Anna"},  {"last_name", "Virtanen"}, {"gender", "female"},
              {"body_weight", 62}, {"squat_start", 100},    {"bench_start", 60},       {"deadlift_start", 120},
              {"club_name", "Seura"}, {"category_id", "N_Naiset_63_PL"}, {"registration_id", registration_id}};
}

// A folder that does not exist counts as zero files, so a refused upload passes whether or not the
// folder was made. Subfolders are not searched. A path that exists but is not a folder makes the
// iterator throw.
std::size_t files_in(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return 0;
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) count += entry.is_regular_file() ? 1 : 0;
  return count;
}

class ProfileMediaRoutes : public ::testing::Test {
 protected:
  // Leaves one registration, one competitor linked to it and one official without pictures, and a
  // secretary who is logged in. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    accounts_test::put_account("sihteeri", "secretary", "sihteerin-salasana");
    accounts_test::put_account("paakayttaja", "admin", "paakayttajan-salasana");
    {
      std::lock_guard lock(core::STATE_IO_LOCK);
      core::state().REGISTRATIONS["r1"] = core::Registrant::from_json(registration_record("r1"));
      core::state().COMPETITORS["c1"] = core::Competitor::from_json(competitor_record("c1", "r1"));
      core::state().COMPETITION_INFO["officials"] = json::array({{{"id", "o1"}, {"name", "Ville Tuomari"}}});
    }
    secretary_ = server_.client();
    ASSERT_EQ(accounts_test::login(*secretary_, "sihteeri", "sihteerin-salasana").status, 200);
    // 64 x 48 is above the smallest accepted size of 32 x 32, so this picture fails in the tests
    // below for other reasons than its sides.
    picture_ = profile_media_test::jpeg(profile_media_test::solid(64, 48, {30, 60, 90}));
  }

  // Sends the data under the name "kuva.jpg" whatever it holds, so a PNG or GIF sent through here
  // has to be recognised by its bytes.
  ClientResponse upload(Client& client, const std::string& path, const std::string& data) {
    return client.request("POST", path, multipart(data), kMultipart);
  }
  // Reads under the lock and returns a copy, as the server's threads change the same record.
  std::string competitor_picture() {
    std::lock_guard lock(core::STATE_IO_LOCK);
    return core::state().COMPETITORS.at("c1").profile_image_filename;
  }
  std::string registration_picture() {
    std::lock_guard lock(core::STATE_IO_LOCK);
    return core::state().REGISTRATIONS.at("r1").profile_image_filename;
  }
  fs::path profile_folder() const { return server_.data() / "profile_images"; }

  // Declared before the client, so the client is destroyed first and the server last.
  AccountServer server_;
  std::unique_ptr<Client> secretary_;
  std::string picture_;
};

TEST_F(ProfileMediaRoutes, CompetitorPictureIsSharedWithItsRegistrationAndReplaced) {
  const ClientResponse first = upload(*secretary_, "/api/competitor/c1/profile-image", picture_);
  ASSERT_EQ(first.status, 200) << first.body;
  const json answer = first.json();
  EXPECT_EQ(answer["message"], "Profiilikuva tallennettiin.");
  const std::string name = competitor_picture();
  EXPECT_TRUE(name.starts_with("competitor-c1-") && name.ends_with(".jpg")) << name;
  // The upload was for the competitor, yet the registration named in its registration_id points to
  // the same file.
  EXPECT_EQ(registration_picture(), name);
  // The file name is part of the address. A new picture gets a new name and so a new address, and
  // a copy cached under the old one is not shown in its place.
  EXPECT_EQ(answer["competitor"]["profile_image_url"], "/api/public/profile-images/competitor/c1?v=" + name);
  EXPECT_TRUE(fs::is_regular_file(profile_folder() / name));

  // The public answer: the stored JPEG, cached publicly, never sniffed.
  Client anonymous("127.0.0.1", server_.port());
  const ClientResponse shown = anonymous.get("/api/public/profile-images/competitor/c1?v=" + name);
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(shown.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(shown.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(shown.header("Cache-Control"), "public, max-age=3600");
  EXPECT_TRUE(shown.header("Expires").has_value());
  // These three bytes begin a JPEG file, so the body is checked and not just its declared type.
  EXPECT_TRUE(shown.body.starts_with("\xFF\xD8\xFF"));

  // A new picture replaces the old file.
  ASSERT_EQ(upload(*secretary_, "/api/competitor/c1/profile-image", picture_).status, 200);
  const std::string second = competitor_picture();
  // The same bytes were uploaded for the same competitor, and still the name differs: it depends
  // on neither the content nor the id alone.
  EXPECT_NE(second, name);
  EXPECT_FALSE(fs::exists(profile_folder() / name));
  // One file serves both records; the registration does not get a copy of its own.
  EXPECT_EQ(files_in(profile_folder()), 1u);

  const ClientResponse removed = secretary_->request("DELETE", "/api/competitor/c1/profile-image");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json()["message"], "Profiilikuva poistettiin.");
  EXPECT_EQ(competitor_picture(), "");
  // Removing through the competitor clears the registration as well, so no record is left naming a
  // deleted file.
  EXPECT_EQ(registration_picture(), "");
  EXPECT_EQ(files_in(profile_folder()), 0u);
  EXPECT_EQ(anonymous.get("/api/public/profile-images/competitor/c1").json()["error"], "Profiilikuvaa ei löytynyt.");
}

TEST_F(ProfileMediaRoutes, RefusalsChangeNothing) {
  std::string exact = picture_;
  // A good JPEG padded with zeros to one byte over the limit, so the size is the only thing that
  // can refuse it.
  exact.resize(core::MAX_PROFILE_IMAGE_BYTES + 1, '\0');
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  // Besides size, sides and content, the cases cover the form itself: a picture under another
  // field name, or with an empty file name, counts as no file at all. The last two send a good
  // picture for someone who does not exist.
  const std::vector<Case> cases = {
      {"/api/competitor/c1/profile-image", multipart(exact), 413, "Profiilikuva ylittää 8 Mt:n enimmäiskoon."},
      {"/api/competitor/c1/profile-image", multipart(std::string(9 * 1024 * 1024, 'x')), 413,
       "Profiilikuva ylittää 8 Mt:n enimmäiskoon."},
      {"/api/competitor/c1/profile-image", multipart(profile_media_test::png(profile_media_test::solid(20, 20, {1, 2, 3}))),
       400, "Profiilikuvan vähimmäiskoko on 32 x 32 kuvapistettä."},
      {"/api/competitor/c1/profile-image", multipart("hei", "kuva.png"), 400,
       "Kuvatiedostoa ei voitu lukea. Käytä JPEG-, PNG- tai WebP-kuvaa."},
      {"/api/competitor/c1/profile-image", multipart(picture_, "kuva.jpg", "other"), 400, "Kuvatiedosto puuttuu."},
      {"/api/competitor/c1/profile-image", multipart(picture_, ""), 400, "Kuvatiedosto puuttuu."},
      {"/api/competitor/nobody/profile-image", multipart(picture_), 404, "Kilpailijaa ei löytynyt."},
      {"/api/officials/nobody/profile-image", multipart(picture_), 404, "Toimitsijaa ei löytynyt."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.error);
    // Sent directly and not through upload(), because the cases differ in field and file name.
    const ClientResponse answer = secretary_->request("POST", c.path, c.body, kMultipart);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.json()["error"], c.error);
  }
  // Checked once after all the cases: one refusal that left a file or changed the record would
  // show here.
  EXPECT_EQ(competitor_picture(), "");
  EXPECT_EQ(files_in(profile_folder()), 0u);

  // Guards: no login, and a role outside the route's list.
  Client anonymous("127.0.0.1", server_.port());
  EXPECT_EQ(upload(anonymous, "/api/competitor/c1/profile-image", picture_).status, 401);
  // The same secretary may set a competitor's picture but not a registration's.
  EXPECT_EQ(upload(*secretary_, "/api/registration/r1/profile-image", picture_).status, 403);
  EXPECT_EQ(files_in(profile_folder()), 0u);
}

// The picture folders cannot be written (here: a file stands in their
// place): the server's storage failed, not the picture, so the answer is the
// save failure, and nothing changes.
TEST_F(ProfileMediaRoutes, AStorageFailureAnswersTheFailedSave) {
  // With a file at the folder's path nothing can be created below it, which makes the write fail
  // the same way whatever rights the test runs with.
  core_test::write_file(profile_folder(), "not a folder");
  core_test::write_file(server_.data() / "event_assets", "not a folder");
  const std::string kept = core_test::read_file(core::get_state_file());
  // The logo is a valid picture of accepted size, so the failure can come only from the storing.
  const std::string logo = profile_media_test::png(profile_media_test::solid(40, 40, {1, 2, 3}));
  const struct {
    std::string path;
    std::string data;
  } uploads[] = {
      {"/api/competitor/c1/profile-image", picture_},
      {"/api/officials/o1/profile-image", picture_},
      {"/api/officials/event-logo", logo},
  };
  for (const auto& u : uploads) {
    const ClientResponse answer = upload(*secretary_, u.path, u.data);
    EXPECT_EQ(answer.status, 500) << u.path;
    // The three routes give the same 500 and the same message as a failed save of the state, and
    // no hint that the picture was at fault.
    EXPECT_EQ(answer.json(), nlohmann::json({{"error", core::STATE_SAVE_FAILED_MESSAGE}})) << u.path;
  }
  EXPECT_EQ(competitor_picture(), "");
  // Compared byte for byte with the copy read before the uploads: the state file was not
  // rewritten.
  EXPECT_EQ(core_test::read_file(core::get_state_file()), kept);
}

// A picture is decoded with the state lock given up, so the meet's changes
// go on meanwhile; the lock is taken again to write and record it, and a
// competitor removed meanwhile is not found then and gets no file.
TEST_F(ProfileMediaRoutes, PicturesAreDecodedWithoutTheStateLock) {
  // A second client is needed, as the secretary's is busy in the upload thread; the administrator
  // may also make both of the DELETE requests below.
  auto admin = server_.client();
  ASSERT_EQ(accounts_test::login(*admin, "paakayttaja", "paakayttajan-salasana").status, 200);
  auto& budget = core::picture_decoding_budget();
  struct Case {
    std::string path;
    std::string change_meanwhile;  // a DELETE the administrator makes
    int status;
  };
  // The first change leaves the upload's target alone and the upload succeeds; the second removes
  // the target itself and the upload ends in 404. The order matters for the last checks, where one
  // picture and no competitor remain.
  for (const Case& c : {Case{"/api/officials/o1/profile-image", "/api/registration/r1/profile-image", 200},
                        Case{"/api/competitor/c1/profile-image", "/api/competitor/c1", 404}}) {
    SCOPED_TRACE(c.path);
    // Every byte of the decoding budget held: the upload waits for its turn.
    std::optional<util::ByteBudget::Share> held;
    // Kept in an optional so that the share can be given back in the middle of the round by
    // reset().
    held.emplace(budget, core::PICTURE_DECODING_BUDGET_BYTES);
    // Written by the upload thread, so it is declared before that thread and read only after the
    // join.
    ClientResponse answer;
    core_test::BoundedThread uploading([&] { answer = upload(*secretary_, c.path, picture_); });
    // Waits until the upload stands in the budget's queue. Changing the state sooner could come
    // before the upload had looked up its competitor, and would not test the gap.
    ASSERT_TRUE(core_test::wait_until([&] { return budget.waiting() == 1; }));
    // The meet goes on: a change under the state lock (the second time the
    // removal of the lifter whose picture is on its way).
    EXPECT_EQ(admin->request("DELETE", c.change_meanwhile).status, 200);
    // Gives the budget back, and the waiting upload goes on to decode, take the lock and look for
    // its record again.
    held.reset();
    uploading.join();
    EXPECT_EQ(answer.status, c.status) << answer.body;
  }
  EXPECT_EQ(files_in(profile_folder()), 1u);  // the official's
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    EXPECT_TRUE(core::state().COMPETITORS.empty());
  }
}

TEST_F(ProfileMediaRoutes, RegistrationPictureReachesItsCompetitor) {
  auto admin = server_.client();
  // The registration's route refuses the secretary, so the administrator makes the upload.
  ASSERT_EQ(accounts_test::login(*admin, "paakayttaja", "paakayttajan-salasana").status, 200);
  const ClientResponse answer = upload(*admin, "/api/registration/r1/profile-image", picture_);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string name = registration_picture();
  // The name's prefix tells which kind of record the picture was uploaded for, and it stays the
  // same when the competitor shares the file.
  EXPECT_TRUE(name.starts_with("registration-r1-")) << name;
  EXPECT_EQ(competitor_picture(), name);
  EXPECT_EQ(answer.json()["registration"]["profile_image_url"],
            "/api/public/profile-images/registration/r1?v=" + name);
  // The answer carries the registration's other fields too, not just the new picture.
  EXPECT_EQ(answer.json()["registration"]["first_name"], "Anna");

  ASSERT_EQ(admin->request("DELETE", "/api/registration/r1/profile-image").status, 200);
  // The link works both ways: removal through the registration clears the competitor and leaves no
  // file behind.
  EXPECT_EQ(competitor_picture(), "");
  EXPECT_EQ(files_in(profile_folder()), 0u);
}

TEST_F(ProfileMediaRoutes, OfficialPictureAndItsFallbackByName) {
  // A lifter of the same name has a picture: the official shows it until
  // they get one of their own, and again after removing their own.
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    // The name differs from the lifter's "Anna Virtanen" in letter case and spacing, which the
    // comparison ignores.
    core::state().COMPETITION_INFO["officials"] = json::array({{{"id", "o1"}, {"name", "anna  VIRTANEN"}}});
  }
  ASSERT_EQ(upload(*secretary_, "/api/competitor/c1/profile-image", picture_).status, 200);
  const std::string lifter = competitor_picture();

  const ClientResponse own = upload(*secretary_, "/api/officials/o1/profile-image", picture_);
  ASSERT_EQ(own.status, 200) << own.body;
  const json payload = own.json();
  EXPECT_EQ(payload["message"], "Toimitsijan profiilikuva tallennettiin.");
  // The official's own upload is stored in the record, whereas a borrowed picture shows only in
  // the address.
  const std::string own_name = payload["officials"][0]["profile_image_filename"];
  EXPECT_TRUE(own_name.starts_with("official-o1-")) << own_name;
  EXPECT_EQ(payload["officials"][0]["profile_image_url"], "/api/public/profile-images/official/o1?v=" + own_name);
  EXPECT_EQ(payload["role_options"].size(), 17u);

  const ClientResponse removed = secretary_->request("DELETE", "/api/officials/o1/profile-image");
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(removed.json()["message"], "Toimitsijan erillinen profiilikuva poistettiin.");
  // The address is still the official's, but its version is now the lifter's file name, so a
  // cached copy of the removed picture is not reused.
  EXPECT_EQ(removed.json()["officials"][0]["profile_image_url"],
            "/api/public/profile-images/official/o1?v=" + lifter);
  // Only the official's own file goes; the lifter's remains and is served through the official's
  // address below.
  EXPECT_FALSE(fs::exists(profile_folder() / own_name));

  Client anonymous("127.0.0.1", server_.port());
  EXPECT_EQ(anonymous.get("/api/public/profile-images/official/o1").status, 200);
  // "judge" is not a known kind of picture, and the message says so instead of reporting a missing
  // picture.
  const ClientResponse judge = anonymous.get("/api/public/profile-images/judge/o1");
  EXPECT_EQ(judge.status, 404);
  EXPECT_EQ(judge.json()["error"], "Kuvatyyppiä ei tunnistettu.");
}

TEST_F(ProfileMediaRoutes, AwardPictureOnlyUnderItsOwnMeetsAddress) {
  const std::string clip_id = "0b5e3c1e-7a44-4c2b-9f7e-1d2c3b4a5f60";
  const std::string file = "award-" + clip_id + ".jpg";
  // The picture and its clip record are written straight to the folders. The record is what ties
  // the file to competitor c1 and to the meet "meet-a".
  core_test::write_file(server_.data() / "award_images" / file, picture_);
  const json clip = {{"clip_id", clip_id}, {"competitor_id", "c1"}, {"media_context_id", "meet-a"},
                     {"award_image_filename", file}};
  core_test::write_file(server_.data() / "replay_clips" / (clip_id + ".json"), clip.dump());

  Client anonymous("127.0.0.1", server_.port());
  const std::string base = "/api/public/award-images/c1?v=" + file;
  // The competitor, the file name and the context all agree with the clip record, which is what
  // the route asks for.
  EXPECT_EQ(anonymous.get(base + "&context=meet-a").status, 200);
  // Each address departs from the good one: another context, none, another competitor, and a file
  // name with a path in it. They share one status and message, so the answer does not tell which
  // part was wrong.
  const std::vector<std::string> refused = {
      base + "&context=meet-b",  // another meet's address for the same file
      base,
      "/api/public/award-images/c2?v=" + file + "&context=meet-a",
      "/api/public/award-images/c1?v=../award_images/x.jpg&context=meet-a",
  };
  for (const std::string& target : refused) {
    const ClientResponse answer = anonymous.get(target);
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_EQ(answer.json()["error"], "Palkintokuvaa ei löytynyt.") << target;
  }
}

TEST_F(ProfileMediaRoutes, CompetitionLogo) {
  Client anonymous("127.0.0.1", server_.port());
  EXPECT_EQ(anonymous.get("/api/public/competition_logo").json()["error"], "Kilpailulogoa ei ole asetettu.");

  std::string png = profile_media_test::png(profile_media_test::solid(40, 40, {1, 2, 3}));
  // Padded with zeros to exactly the largest size, which is accepted: the limit itself is allowed,
  // and bytes after the end of the PNG do not spoil it.
  png.resize(core::MAX_EVENT_LOGO_BYTES, '\0');
  const ClientResponse accepted = upload(*secretary_, "/api/officials/event-logo", png);
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.json()["message"], "uploaded");
  EXPECT_EQ(accepted.json()["competition"]["event_logo_url"], "/api/public/competition_logo");

  // One byte more than the accepted logo is enough for 413.
  png.push_back('\0');
  const ClientResponse too_big = upload(*secretary_, "/api/officials/event-logo", png);
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(too_big.json()["error"], "Kilpailulogon enimmäiskoko on 5 Mt.");
  const ClientResponse gif =
      upload(*secretary_, "/api/officials/event-logo",
             profile_media_test::gif(profile_media_test::solid(40, 40, {1, 2, 3})));
  // A GIF is a picture but not one of the accepted kinds. It was sent as "kuva.jpg", so the name
  // does not help it.
  EXPECT_EQ(gif.status, 400);
  EXPECT_EQ(gif.json()["error"], "Kilpailulogon pitää olla PNG-, JPEG- tai WebP-kuva.");
  // An empty file has a message of its own, ahead of the one about the format.
  EXPECT_EQ(upload(*secretary_, "/api/officials/event-logo", "").json()["error"], "Kilpailulogon tiedosto on tyhjä.");
  // The logo reaches every display as uploaded: a header claiming more pixels
  // than a profile picture may have, or none that can be read, is refused,
  // and the logo stays as it was.
  const std::string kept = core_test::read_file(core::get_state_file());
  // The size is read from the header; these files hold no picture data. 8000 x 5001 is 40008000
  // pixels. 4294967295 x 2147483649 is 2^63 + 2^31 - 1, which read as a signed 64-bit number is
  // negative and would slip under a plain upper limit. A side of zero, or a signature with no
  // header after it, counts as unreadable.
  const struct {
    std::string what;
    std::string bytes;
    std::string error;
  } refused_logos[] = {
      {"PNG of 60000 x 60000", profile_media_test::png_header_only(60000, 60000),
       "Kilpailulogon kuvapistemäärä on liian suuri."},
      {"JPEG of 8000 x 5001", profile_media_test::jpeg_header_only(8000, 5001),
       "Kilpailulogon kuvapistemäärä on liian suuri."},
      {"WebP of 16384 x 16384", profile_media_test::webp_vp8x_header_only(16384, 16384),
       "Kilpailulogon kuvapistemäärä on liian suuri."},
      // Sides whose product passes 2^63 (and wraps when multiplied in 64 bits).
      {"PNG of 4294967295 x 4294967295", profile_media_test::png_header_only(4294967295u, 4294967295u),
       "Kilpailulogon kuvapistemäärä on liian suuri."},
      {"PNG of 4294967295 x 2147483649", profile_media_test::png_header_only(4294967295u, 2147483649u),
       "Kilpailulogon kuvapistemäärä on liian suuri."},
      {"PNG signature alone", std::string("\x89PNG\r\n\x1a\n", 8), "Kilpailulogon pitää olla PNG-, JPEG- tai WebP-kuva."},
      {"PNG of 0 x 40", profile_media_test::png_header_only(0, 40), "Kilpailulogon pitää olla PNG-, JPEG- tai WebP-kuva."},
  };
  for (const auto& logo : refused_logos) {
    const ClientResponse refused = upload(*secretary_, "/api/officials/event-logo", logo.bytes);
    EXPECT_EQ(refused.status, 400) << logo.what;
    EXPECT_EQ(refused.json()["error"], logo.error) << logo.what;
  }
  // The refusals left the state file as it was, and the folder holds just the first accepted logo.
  EXPECT_EQ(core_test::read_file(core::get_state_file()), kept);
  EXPECT_EQ(files_in(server_.data() / "event_assets"), 1u);

  const ClientResponse shown = anonymous.get("/api/public/competition_logo");
  ASSERT_EQ(shown.status, 200);
  // The type is that of the bytes, although the upload was named "kuva.jpg".
  EXPECT_EQ(shown.header("Content-Type"), "image/png");
  // Shorter than the hour given to profile pictures: the logo's address has no file name in it, so
  // a changed logo shows once the cached copy runs out.
  EXPECT_EQ(shown.header("Cache-Control"), "public, max-age=300");
  // The full padded length comes back, so the logo was stored and served without being encoded
  // again.
  EXPECT_EQ(shown.body.size(), core::MAX_EVENT_LOGO_BYTES);

  // A logo file replaced on disk by text is not served as a picture.
  std::string name;
  {
    std::lock_guard lock(core::STATE_IO_LOCK);
    name = core::state().COMPETITION_INFO["event_logo_filename"];
  }
  // Written past the server, under the name that the state still holds. The format is looked at
  // when the logo is served as well as when it is uploaded, which gives 415 and not the text.
  core_test::write_file(server_.data() / "event_assets" / name, "plain text");
  const ClientResponse replaced = anonymous.get("/api/public/competition_logo");
  EXPECT_EQ(replaced.status, 415);
  EXPECT_EQ(replaced.json()["error"], "Kilpailulogon tiedostomuoto ei kelpaa.");
}

}  // namespace core_view_profile_media_routes_test
