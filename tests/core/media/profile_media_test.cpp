// The picture store: header sizes, refusals before decoding, the stored JPEG
// form, names, addresses and safe removal.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/media/image_library.hpp"
#include "core/media/profile_media.hpp"
#include "core/store/error_log.hpp"
#include "core/model/records.hpp"
#include "support/profile_media_test_support.hpp"
#include "support/state_file_fixture.hpp"

namespace core_media_profile_media_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace profile_media_test;

// An empty result means the picture was accepted; the normalized bytes are thrown away. Only
// ProfileMediaError is turned into text, so any other exception fails the test.
std::string refusal_of(const std::string& bytes) {
  try {
    core::normalize_profile_picture(bytes);
  } catch (const core::ProfileMediaError& error) {
    return error.what();
  }
  return "";
}

// FF C2 marks the frame header of a progressive JPEG and FF C0 that of a baseline one. The bytes
// must have a readable header, contain the first marker and nowhere contain the second. The length
// 2 is passed so that exactly those two bytes are searched for.
bool is_progressive_jpeg(const std::string& bytes) {
  const auto sof = core::read_image_header(bytes);
  return sof && bytes.find("\xFF\xC2", 0, 2) != std::string::npos && bytes.find("\xFF\xC0", 0, 2) == std::string::npos;
}

TEST(ProfileMediaHeader, ReadsTheSizeOfEveryAcceptedFormat) {
  // The sides differ so that a reader that swaps width and height is caught.
  const Image picture = solid(123, 45, {10, 20, 30});
  const Image with_alpha = solid(123, 45, {10, 20, 30, 128});
  struct Case {
    const char* name;
    std::string bytes;
    const char* format;
  };
  // WebP appears three times because each of its layouts stores the size in a different place and
  // encoding. The half-transparent picture is what makes the lossy encoder use the extended
  // layout.
  const std::vector<Case> cases = {
      {"jpeg", jpeg(picture), "jpeg"},
      {"png", png(picture), "png"},
      {"webp lossy (VP8)", webp(picture, false), "webp"},
      {"webp lossless (VP8L)", webp(picture, true), "webp"},
      {"webp extended (VP8X)", webp(with_alpha, false), "webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto header = core::read_image_header(c.bytes);
    // An ASSERT, since the lines after it dereference the optional.
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->format, c.format);
    EXPECT_EQ(header->width, 123);
    EXPECT_EQ(header->height, 45);
  }
  EXPECT_FALSE(core::read_image_header("just text, named like a picture.jpg"));
  // A GIF is a proper picture with a size in its header, but it is not an accepted format, so it
  // gets no header at all.
  EXPECT_FALSE(core::read_image_header(gif(picture)));
  EXPECT_FALSE(core::read_image_header(jpeg(picture).substr(0, 6)));  // cut before the frame header
}

// The first upload of a fresh server can be garbage: its refusal must not touch
// the image library before the library is started. Run in a new process so no
// earlier test has started it.
TEST(ProfileMediaStoreDeathTest, GarbageAsTheFirstUploadOfAProcessIsRefused) {
  // In this style the child process runs the test binary again from the start instead of
  // continuing as a fork of the current process, so no library state is inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only the refusal leads to exit code 0. Accepting the bytes ends with 1, and a crash ends by a
  // signal, so both fail the expectation.
  EXPECT_EXIT(
      {
        try {
          core::normalize_profile_picture(std::string(100, '\x5a'));
        } catch (const core::ProfileMediaError&) {
          std::exit(0);
        }
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProfileMediaStore, SizeLimitIsExactlyEightMebibytes) {
  // A real picture padded after its end marker: decoders stop at the marker.
  std::string bytes = jpeg(solid(64, 64, {200, 100, 50}));
  // Pads to exactly the limit, which is still accepted; the single byte added afterwards is the
  // first size to be refused.
  bytes.resize(core::MAX_PROFILE_IMAGE_BYTES, '\0');
  EXPECT_EQ(refusal_of(bytes), "");
  bytes.push_back('\0');
  EXPECT_EQ(refusal_of(bytes), "Profiilikuva ylittää 8 Mt:n enimmäiskoon.");
}

TEST(ProfileMediaStore, TurnsAPhotographUprightAndShrinksItToAProgressiveJpeg) {
  // Stored 4000 x 3000 with orientation 6 (turn 90 degrees clockwise to
  // show); a white block in the stored top-left corner ends up top-right.
  const Image stored = with_rect(solid(4000, 3000, {0, 0, 0}), 0, 0, 400, 400, {255, 255, 255});
  const std::string out = core::normalize_profile_picture(jpeg(stored, 6));

  EXPECT_TRUE(is_progressive_jpeg(out));
  const Image result = decode(out);
  // Turned upright the picture is 3000 x 4000. Its longer side is brought down to 1600, a factor
  // of 0.4, so the width becomes 1200.
  EXPECT_EQ(result.width(), 1200);
  EXPECT_EQ(result.height(), 1600);
  // The block of 400 shrinks to 160 pixels and lies at x 1040 to 1199, y 0 to 159, so (1150, 50)
  // is well inside it. The limits 200 and 50 leave room for the small errors of JPEG compression.
  EXPECT_GT(pixel(result, 1150, 50)[0], 200);  // top right: the block
  EXPECT_LT(pixel(result, 50, 50)[0], 50);     // top left: dark
  EXPECT_EQ(vips_image_get_bands(result.image), 3);
}

TEST(ProfileMediaStore, RefusesSizesWithTheirMessages) {
  const std::string too_small = "Profiilikuvan vähimmäiskoko on 32 x 32 kuvapistettä.";
  const std::string too_many = "Profiilikuvan kuvapistemäärä on liian suuri.";
  // Each side is tested on its own, since a long side must not make up for a short one. 32 x 32 is
  // the smallest size accepted.
  EXPECT_EQ(refusal_of(png(solid(31, 500, {1, 2, 3}))), too_small);
  EXPECT_EQ(refusal_of(png(solid(500, 31, {1, 2, 3}))), too_small);
  EXPECT_EQ(refusal_of(png(solid(32, 32, {1, 2, 3}))), "");
  // 9000 x 5000 is 45 million pixels: refused on the header alone, which is
  // all these files hold, so nothing was decoded.
  EXPECT_EQ(refusal_of(png_header_only(9000, 5000)), too_many);
  EXPECT_EQ(refusal_of(jpeg_header_only(9000, 5000)), too_many);
  EXPECT_EQ(refusal_of(webp_vp8x_header_only(9000, 5000)), too_many);
  // Sides whose product does not fit in 64 bits.
  EXPECT_EQ(refusal_of(png_header_only(4294967295u, 4294967295u)), too_many);
  EXPECT_EQ(refusal_of(png_header_only(2147483649u, 4294967295u)), too_many);
  // 8000 x 5000 is 40 million pixels and passes the count, so the file goes on to the decoder,
  // which finds no picture data. The different message shows that the limit lies from 40 million
  // up to below 45 million.
  EXPECT_EQ(refusal_of(png_header_only(8000, 5000)), "Kuvatiedostoa ei voitu lukea. Käytä JPEG-, PNG- tai WebP-kuvaa.");
}

TEST(ProfileMediaStore, LaysTransparencyOnTheBackgroundColour) {
  // All three pictures are fully transparent, so none of their own red, black or blue may show.
  // The grey one has only two bands and must still come out as three.
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"rgba png", png(solid(64, 64, {255, 0, 0, 0}))},
           {"grey+alpha png", png(solid(64, 64, {0, 0}))},
           {"rgba webp", webp(solid(64, 64, {0, 0, 255, 0}), true)}}) {
    SCOPED_TRACE(name);
    const Image result = decode(core::normalize_profile_picture(bytes));
    const auto colour = pixel(result, 32, 32);
    // Stops the test before the colour is indexed if the result does not have three bands.
    ASSERT_EQ(colour.size(), 3u);
    // The background is 250, 247, 239. The tolerance of 3 allows for rounding in the JPEG
    // conversion.
    EXPECT_NEAR(colour[0], 250, 3);
    EXPECT_NEAR(colour[1], 247, 3);
    EXPECT_NEAR(colour[2], 239, 3);
  }
}

TEST(ProfileMediaStore, OnlyJpegPngAndWebpDecodersAreReached) {
  const std::string unreadable = "Kuvatiedostoa ei voitu lukea. Käytä JPEG-, PNG- tai WebP-kuvaa.";
  const Image picture = solid(64, 64, {9, 9, 9});
  const std::string gif_bytes = gif(picture);
  // A real JPEG cut to half its length: it starts like a valid file but its picture data ends
  // early. It must be refused, not stored with the missing part filled in.
  std::string truncated = jpeg(solid(400, 400, {9, 90, 200}));
  truncated.resize(truncated.size() / 2);

  // An accepted picture comes first, so the refusals after it cannot be explained by a store that
  // refuses everything.
  EXPECT_EQ(refusal_of(png(picture)), "");
  EXPECT_EQ(refusal_of("just text, named like a picture.jpg"), unreadable);
  EXPECT_EQ(refusal_of(gif_bytes), unreadable);
  EXPECT_EQ(refusal_of(truncated), unreadable);
  EXPECT_EQ(refusal_of(""), unreadable);

  // Every other loader is blocked for the process once the store has run.
  VipsImage* opened = vips_image_new_from_buffer(gif_bytes.data(), gif_bytes.size(), "", nullptr);
  EXPECT_EQ(opened, nullptr);
  if (opened != nullptr) g_object_unref(opened);
  // The failed open leaves its message in the library's error buffer; clearing it keeps that text
  // out of later tests.
  vips_error_clear();
}

TEST(ProfileMediaNames, PrefixesAndAddresses) {
  // Letters are lowered, and characters other than letters, digits, "-" and "_" become a dash. "Ä"
  // gives one dash although it takes two bytes in UTF-8, so "ÄB/1" turns into "-b-1". A name with
  // nothing but dashes left, or an empty one, falls back to "profile".
  const std::vector<std::pair<std::string, std::string>> prefixes = {
      {"Registration-12 34", "registration-12-34"},
      {"official-ÄB/1", "official--b-1"},
      {"competitor-a__b", "competitor-a__b"},
      {"--  --", "profile"},
      {"", "profile"},
  };
  for (const auto& [given, expected] : prefixes) EXPECT_EQ(core::profile_media_name_prefix(given), expected) << given;

  // Only the part after the last separator is kept, and a backslash counts as one too. A name that
  // ends in a separator leaves nothing.
  EXPECT_EQ(core::_safe_media_filename("../../etc/passwd"), "passwd");
  EXPECT_EQ(core::_safe_media_filename("a\\b\\c.jpg"), "c.jpg");
  EXPECT_EQ(core::_safe_media_filename("dir/"), "");

  // The slash in the id is escaped so that it stays one path segment. The file name is first cut
  // to "p 1.jpg" and then escaped as the v parameter; with no file name there is no address.
  EXPECT_EQ(core::_profile_media_url("competitor", "a/b c", "x/p 1.jpg"),
            "/api/public/profile-images/competitor/a%2Fb%20c?v=p%201.jpg");
  EXPECT_EQ(core::_profile_media_url("official", "o1", ""), "");
  EXPECT_EQ(core::_award_media_url("c~1", "award-x.jpg"), "/api/public/award-images/c~1?v=award-x.jpg");
}

// Without the image library every picture is refused as unreadable (never a
// crash), and the runtime error log says why once. A new process, so that the
// library is opened here for the first time.
class ProfileMediaLibraryDeathTest : public persistence_test::PersistenceTest {};

TEST_F(ProfileMediaLibraryDeathTest, MissingLibraryRefusesPicturesAndIsLoggedOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells which step failed: 2 for a wrong refusal, 3 if a library was loaded after
  // all, 4 if the log does not name the file, 5 if the reason was logged a second time.
  EXPECT_EXIT(
      {
        core::set_image_library_file("librakto-test-no-such-vips.so.42");
        const std::string picture = png(solid(64, 48, {10, 20, 30}));
        for (int attempt = 0; attempt < 2; ++attempt) {
          if (refusal_of(picture) != core::PROFILE_MEDIA_UNREADABLE_MESSAGE) std::exit(2);
        }
        if (core::image_library() != nullptr) std::exit(3);
        std::ifstream in(core::runtime_error_log_path());
        std::stringstream log;
        log << in.rdbuf();
        const std::string text = log.str();
        const auto first = text.find("librakto-test-no-such-vips.so.42");
        if (first == std::string::npos) std::exit(4);
        if (text.find("image library unavailable", first) != std::string::npos) std::exit(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

class ProfileMediaFiles : public persistence_test::PersistenceTest {};

TEST_F(ProfileMediaFiles, RemovalStaysInsideTheFolder) {
  const fs::path folder = core::profile_image_dir();
  persistence_test::write_file(folder / "own.jpg", "x");
  persistence_test::write_file(data() / "outside.jpg", "keep");
  persistence_test::write_file(root_ / "elsewhere.jpg", "keep");
  // The link itself lies in the folder but leads out of it, so a check of the name alone would let
  // the outer file be deleted.
  fs::create_symlink(root_ / "elsewhere.jpg", folder / "link.jpg");

  // Must not take away the picture folder or its parent.
  core::_delete_profile_media("..");
  core::_delete_profile_media("../outside.jpg");  // cut to "outside.jpg", not in the folder
  core::_delete_profile_media("link.jpg");        // resolves outside the folder
  core::_delete_profile_media("missing.jpg");
  core::_delete_profile_media("");
  EXPECT_TRUE(fs::exists(data() / "outside.jpg"));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere.jpg"));
  EXPECT_TRUE(fs::exists(folder));

  // The folder part is cut off here as well, which leaves "own.jpg". That file is in the store, so
  // this call does remove it.
  core::_delete_profile_media("sub/own.jpg");
  EXPECT_FALSE(fs::exists(folder / "own.jpg"));
}

TEST_F(ProfileMediaFiles, OfficialPictureFallsBackToALifterOfTheSameName) {
  const fs::path folder = core::profile_image_dir();
  persistence_test::write_file(folder / "lifter.jpg", "x");
  persistence_test::write_file(folder / "registration.jpg", "x");
  persistence_test::write_file(folder / "own.jpg", "x");
  {
    // The lock is held while the shared state is filled and is given up at the end of the block,
    // before the lookups.
    std::lock_guard lock(core::STATE_IO_LOCK);
    // c1 has the right name but its file does not exist, so the walk must go on to c2. The
    // registration has a file too and would be the answer if registrations came first.
    json stale = persistence_test::stored_competitor("c1", "Anna", "Virtanen");
    stale["profile_image_filename"] = "gone.jpg";  // a missing file does not stop the walk
    core::state().COMPETITORS["c1"] = core::Competitor::from_json(stale);
    json registration = {{"id", "r1"}, {"first_name", "anna"}, {"last_name", " VIRTANEN"}, {"gender", "female"},
                         {"birth_year", 1990}, {"club_name", "Seura"}, {"declared_category_id", ""},
                         {"profile_image_filename", "registration.jpg"}};
    core::state().REGISTRATIONS["r1"] = core::Registrant::from_json(registration);
    json other = persistence_test::stored_competitor("c2", "Anna", "Virtanen");
    other["profile_image_filename"] = "lifter.jpg";
    core::state().COMPETITORS["c2"] = core::Competitor::from_json(other);
  }
  // Competitors are walked before registrations.
  EXPECT_EQ(core::_matching_competitor_profile_filename("  ANNA   virtanen "), "lifter.jpg");
  EXPECT_EQ(core::_matching_competitor_profile_filename("   "), "");
  // The official's own picture wins while its file exists. The next case names a missing file and
  // falls back to the lifter, and a name without a matching lifter gives an empty string.
  EXPECT_EQ(core::_official_profile_filename(json{{"name", "Anna Virtanen"}, {"profile_image_filename", "own.jpg"}}),
            "own.jpg");
  EXPECT_EQ(core::_official_profile_filename(json{{"name", "Anna Virtanen"}, {"profile_image_filename", "no.jpg"}}),
            "lifter.jpg");
  EXPECT_EQ(core::_official_profile_filename(json{{"name", "Ville Virtanen"}}), "");
}

TEST_F(ProfileMediaFiles, AwardPictureIsTheBestCurrentGoodLiftWithAFile) {
  const fs::path awards = core::award_image_dir();
  persistence_test::write_file(awards / "award-b.jpg", "x");
  persistence_test::write_file(awards / "award-c.jpg", "x");
  // The slash in the id shows up as %2F in both addresses below.
  json stored = persistence_test::stored_competitor("c/1", "Anna", "Virtanen");
  stored["profile_image_filename"] = "p.jpg";
  stored["attempts"] = {{"squat", {100.0, 110.0, 120.0}}};
  // One row per attempt, one verdict per referee. The second lift is good by two to one and the
  // third fails by two to one, so 120 kg cannot win although it is the heaviest.
  stored["decisions"] = {{"squat", {{"good", "good", "good"}, {"good", "good", "red"}, {"red", "red", "good"}}}};
  // Points come from the verdict-time snapshot, counted against the attempts now.
  auto clip = [](const std::string& id, int attempt, double weight, const std::string& file) {
    const json snapshot{{"accepted_attempts", json::array({json{{"lift_type", "squat"}, {"attempt", attempt},
                                                                  {"weight", weight}}})},
                        {"bodyweight", 70.0}, {"gender", "F"}, {"equipment", "classic"}};
    return json{{"media_context_id", "ctx"}, {"clip_id", id},     {"competitor_id", "c/1"},
                {"lift_type", "squat"},      {"attempt", attempt}, {"weight", weight},
                {"captured_at_ns", 1000 + attempt}, {"score_snapshot", snapshot}, {"award_image_filename", file}};
  };
  // Clips a and b describe the same lift of 110 kg, but only b has a file in the folder. Clip c
  // has a file as well but only 100 kg, so b must be chosen.
  stored["replay_clips"] = json::array({
      clip("a", 2, 110.0, "award-missing.jpg"),  // best points, but no file
      clip("b", 2, 110.0, "award-b.jpg"),
      clip("c", 1, 100.0, "award-c.jpg"),
      clip("d", 3, 120.0, "award-d.jpg"),  // failed lift
  });
  const core::Competitor competitor = core::Competitor::from_json(stored, true);

  EXPECT_EQ(core::_competitor_award_image_url(competitor, "ctx"),
            "/api/public/award-images/c%2F1?v=award-b.jpg&context=ctx");
  // Another meet's context has no candidates: the profile picture.
  EXPECT_EQ(core::_competitor_award_image_url(competitor, "other"),
            "/api/public/profile-images/competitor/c%2F1?v=p.jpg");
}

}  // namespace core_media_profile_media_test
