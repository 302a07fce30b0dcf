/*
 * Keeps a register of clubs in an SQLite file and answers lookups by short or full name, logos
 * included. Rows come from the packaged JSON registry, a saved HTML page or the online page, and
 * all of them go through sync_club_reference_rows, which replaces the active set in one
 * transaction. Lookups first call ensure_seed_data, which fills the register when it has to, and
 * then open a connection of their own. Uploaded logos are re-encoded as PNG, stored in the data
 * folder and noted in the club's row. Completed syncs, uploads and resets raise a shared counter
 * that club_register_version exposes.
 */
#include "reference/club_registry.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/media/image_library.hpp"
#include "core/media/profile_media.hpp"
#include "core/model/globals.hpp"
#include "core/model/records.hpp"
#include "reference/sources.hpp"
#include "reference/text.hpp"
#include "util/crypto.hpp"
#include "util/html/html.hpp"
#include "util/html/text.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"

namespace reference {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using util::HtmlDocument;
using util::HtmlNode;

namespace {

constexpr const char* kMissingLogoNote =
    "Seuran virallista logoa ei ole löydetty. Käyttäjä voi lisätä oman kuvatiedoston.";
constexpr const char* kNotFound = "Seuraa ei löytynyt.";

// The thirteen columns added after the first eight, in their order.
const std::vector<std::pair<const char*, const char*>> kClubColumns{
    {"source_url", "TEXT DEFAULT ''"},        {"source_updated_at", "TEXT DEFAULT ''"},
    {"active", "INTEGER NOT NULL DEFAULT 1"}, {"logo_filename", "TEXT DEFAULT ''"},
    {"logo_source_url", "TEXT DEFAULT ''"},   {"logo_source_page", "TEXT DEFAULT ''"},
    {"logo_status", "TEXT DEFAULT 'missing'"}, {"logo_width", "INTEGER DEFAULT 0"},
    {"logo_height", "INTEGER DEFAULT 0"},     {"logo_mime_type", "TEXT DEFAULT ''"},
    {"logo_sha256", "TEXT DEFAULT ''"},       {"logo_updated_at", "TEXT DEFAULT ''"},
    {"logo_note", "TEXT DEFAULT ''"},
};
// The logo record's keys and their columns, in order.
const std::vector<std::pair<const char*, const char*>> kLogoKeys{
    {"filename", "logo_filename"},       {"status", "logo_status"},       {"width", "logo_width"},
    {"height", "logo_height"},           {"mime_type", "logo_mime_type"}, {"sha256", "logo_sha256"},
    {"note", "logo_note"},               {"source_url", "logo_source_url"}, {"source_page", "logo_source_page"},
    {"updated_at", "logo_updated_at"},
};

std::string text_of(const Json& object, const char* key) {
  const Json* v = core::json_field(object, key);
  return v == nullptr ? std::string() : clean_text(core::value_text(*v));
}

// Reads a number leniently: a missing or null value gives 0, a fraction is cut (12.9 gives 12),
// and other values are parsed as text, with 0 when that fails.
std::int64_t whole_of(const Json& object, const char* key) {
  const Json* v = core::json_field(object, key);
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) return static_cast<std::int64_t>(v->get<double>());
  return util::parse_whole_number(core::value_text(*v)).value_or(0);
}

// Callers join the result to a logo folder, so it must hold no separator. Backslashes are turned
// into slashes first, which makes "C:\logos\a.png" give "a.png" on every platform; "..", "." and a
// path ending in a slash give an empty text, which callers treat as no file.
std::string last_path_component(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  const auto slash = text.find_last_of('/');
  if (slash != std::string::npos) text = text.substr(slash + 1);
  if (text == "." || text == "..") return "";
  return text;
}

// Has no source address, source page or update time; write_logo_columns reads absent keys as
// empty, so storing this record clears those columns too.
Json missing_logo() {
  return Json{{"filename", ""}, {"status", "missing"}, {"width", 0},      {"height", 0},
              {"mime_type", ""}, {"sha256", ""},       {"note", kMissingLogoNote}};
}

// Lets a logo through only with the status "verified" or "user_uploaded" and a file that is not a
// generated fallback; whatever else the row holds, including no logo at all, becomes the missing
// record. The file name is cut to its last component on the way.
Json normalize_logo_payload(const Json& row) {
  const Json* raw = core::json_field(row, "logo");
  Json logo = raw != nullptr && raw->is_object() ? *raw : Json::object();
  const std::string filename = last_path_component(core::json_field_text(logo, "filename"));
  const std::string status = core::ascii_lower(text_of(logo, "status"));
  // The suffix is 13 characters long. The size test comes first because a shorter name would make
  // the start position wrap around and compare would throw.
  const bool fallback_file = filename.size() >= 13 && filename.compare(filename.size() - 13, 13, "-fallback.svg") == 0;
  if ((status != "verified" && status != "user_uploaded") || fallback_file) return missing_logo();
  logo["filename"] = filename;
  return logo;
}

std::unique_ptr<SQLite::Database> open_db() {
  std::error_code ec;
  // A failure to create the folder is not reported here; opening the database in it then fails and
  // throws.
  fs::create_directories(core::paths().DATA_DIR, ec);
  auto db = std::make_unique<SQLite::Database>(club_db_path().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                               30000);
  return db;
}

// Opens and migrates; the schema step takes the write lock at once.
std::unique_ptr<SQLite::Database> open_migrated() {
  auto db = open_db();
  // Reading the column list and adding what is lacking must be one step: if two connections both
  // read the old list, the second would try to add a column that already exists. With the write
  // lock taken first, the second waits and then sees the finished table.
  db->exec("BEGIN IMMEDIATE");
  try {
    db->exec(
        "CREATE TABLE IF NOT EXISTS clubs (id INTEGER PRIMARY KEY AUTOINCREMENT, full_name TEXT NOT NULL, "
        "short_name TEXT NOT NULL UNIQUE, city TEXT, website TEXT, contact TEXT, normalized_full_name TEXT NOT NULL, "
        "normalized_short_name TEXT NOT NULL UNIQUE)");
    std::vector<std::string> existing;
    SQLite::Statement info(*db, "PRAGMA table_info(clubs)");
    while (info.executeStep()) existing.push_back(info.getColumn(1).getString());
    // Adds only the columns the table lacks, so a file with the first eight gains all thirteen and
    // an up-to-date one gains none. SQLite accepts a NOT NULL column on an existing table only
    // with a default that is not null, which a new entry in the list must respect.
    for (const auto& [name, type] : kClubColumns) {
      if (std::find(existing.begin(), existing.end(), name) != existing.end()) continue;
      // Column names cannot be bound as parameters, so they are joined into the statement; they
      // come from the fixed table above and never from input.
      db->exec(std::string("ALTER TABLE clubs ADD COLUMN ") + name + " " + type);
    }
    db->exec("CREATE TABLE IF NOT EXISTS club_registry_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    db->exec("CREATE INDEX IF NOT EXISTS idx_clubs_normalized_full_name ON clubs (normalized_full_name)");
    db->exec("COMMIT");
  } catch (...) {
    // A failing rollback is swallowed so that the error that stopped the migration is the one
    // rethrown.
    try {
      db->exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
  // The long wait of 30 seconds given at opening is meant to cover the migration; later statements
  // on this connection wait for a lock at most 5 seconds.
  db->setBusyTimeout(5000);
  return db;
}

// A key that was never stored gives an empty text, the same as a stored empty value.
std::string meta_value(SQLite::Database& db, const char* key) {
  SQLite::Statement q(db, "SELECT value FROM club_registry_meta WHERE key = ?");
  q.bind(1, key);
  return q.executeStep() ? q.getColumn(0).getString() : std::string();
}

std::int64_t club_count(SQLite::Database& db) {
  SQLite::Statement q(db, "SELECT COUNT(*) FROM clubs");
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

std::optional<fs::path> saved_page_setting() {
  const std::string value = util::env_trimmed("RAKTO_OKPA_CLUB_SOURCE_HTML", "");
  if (value.empty()) return std::nullopt;
  return fs::path(value);
}

std::vector<Json> registry_clubs(const Json& registry) {
  std::vector<Json> out;
  const Json* clubs = core::json_field(registry, "clubs");
  if (clubs != nullptr && clubs->is_array()) {
    for (const auto& club : *clubs) out.push_back(club);
  }
  return out;
}

// Runs before every lookup that reaches the register. A packaged registry with clubs takes
// precedence and is written when its stamp differs from the stored one; the saved page is used
// only when the package has no clubs and the table is empty.
void ensure_seed_data() {
  auto db = open_migrated();
  const Json registry = load_packaged_registry();
  const std::vector<Json> clubs = registry_clubs(registry);
  if (!clubs.empty()) {
    const std::string stored = meta_value(*db, "generated_at");
    const std::string packaged = text_of(registry, "generated_at");
    // A stored stamp beginning with "online-" comes from sync_club_reference_online, and those
    // rows are not overwritten by the package, whatever its own stamp says.
    const bool current = (!packaged.empty() && stored == packaged) || stored.rfind("online-", 0) == 0;
    if (!current) {
      // Closes this connection before the sync opens its own to the same file.
      db.reset();
      std::string source_url = text_of(registry, "source_url");
      if (source_url.empty()) source_url = okpa_club_source_url();
      sync_club_reference_rows(clubs, source_url, text_of(registry, "source_updated_at"), packaged);
    }
    return;
  }
  if (club_count(*db) > 0) return;
  const auto saved = saved_page_setting();
  std::error_code ec;
  if (saved && fs::is_regular_file(*saved, ec)) {
    db.reset();
    try {
      sync_club_reference_html(saved);
    } catch (const util::HtmlTooComplex&) {
      // A saved page past the reader's bounds, or one of no club, seeds
      // nothing; every lookup carries on with the empty register. A page
      // not read for want of a turn (HtmlBusy) is passed on: the request is
      // answered busy, and a later one reads the page.
    } catch (const ClubValueError&) {
    }
  }
}

// Gives an address only for a logo that can be served: the status must be an accepted one and the
// file must exist in one of the two folders. Otherwise the text is empty, so a row whose file has
// vanished shows no broken image.
std::string logo_url(const std::string& short_name, const std::string& logo_filename, const std::string& status,
                     const std::string& sha256) {
  const std::string name = last_path_component(logo_filename);
  const std::string lowered = core::ascii_lower(status);
  if (short_name.empty() || name.empty() || (lowered != "verified" && lowered != "user_uploaded")) return "";
  std::error_code ec;
  if (!fs::is_regular_file(packaged_logo_dir() / name, ec) && !fs::is_regular_file(runtime_logo_dir() / name, ec)) {
    return "";
  }
  std::string url = "/api/public/clubs/" + util::url_encode_component(short_name) + "/logo";
  // The first 12 characters of the hash make the address change with the image, so a browser that
  // cached the old logo fetches the new one.
  if (!sha256.empty()) url += "?v=" + sha256.substr(0, 12);
  return url;
}

// Shared by the list and the single lookup. row_record uses these names as the keys of its record,
// so a column left out here disappears from every club returned.
constexpr const char* kSelectColumns =
    "id, full_name, short_name, city, website, contact, normalized_full_name, normalized_short_name, source_url, "
    "source_updated_at, active, logo_filename, logo_source_url, logo_source_page, logo_status, logo_width, "
    "logo_height, logo_mime_type, logo_sha256, logo_updated_at, logo_note";

// Every column of a selected row (kSelectColumns), `active` as true or false,
// and the logo address.
Json row_record(SQLite::Statement& q) {
  Json record = Json::object();
  for (int i = 0; i < q.getColumnCount(); ++i) {
    const SQLite::Column column = q.getColumn(i);
    const std::string name = q.getColumnName(i);
    if (name == "active") {
      record[name] = column.getInt64() != 0;
    } else if (column.isInteger()) {
      record[name] = column.getInt64();
    } else if (column.isNull()) {
      // Nulls become 0 or an empty text because the callers read fields with value(key, ""), which
      // throws when the stored value is a null and not a text.
      record[name] = name == "id" || name == "logo_width" || name == "logo_height" ? Json(0) : Json("");
    } else {
      record[name] = column.getString();
    }
  }
  record["logo_url"] = logo_url(record.value("short_name", ""), record.value("logo_filename", ""),
                                record.value("logo_status", ""), record.value("logo_sha256", ""));
  return record;
}

// Passes on the public fields only: the row id and the two normalised names stay out of the list.
Json list_record(const Json& full) {
  Json out = Json::object();
  for (const char* key : {"full_name", "short_name", "city", "website", "contact", "active", "source_url",
                          "source_updated_at", "logo_filename", "logo_source_url", "logo_source_page", "logo_status",
                          "logo_width", "logo_height", "logo_mime_type", "logo_sha256", "logo_updated_at",
                          "logo_note", "logo_url"}) {
    out[key] = full.contains(key) ? full.at(key) : Json("");
  }
  return out;
}

// The key may match a short name or a full name. Full names are not unique, so an active club goes
// before an inactive one and then the lowest id: of an inactive row 3 and an active row 7 with the
// same full name, row 7 is returned.
std::optional<Json> find_by_key(SQLite::Database& db, const std::string& key) {
  SQLite::Statement q(db, std::string("SELECT ") + kSelectColumns +
                              " FROM clubs WHERE normalized_short_name = ? OR normalized_full_name = ? "
                              "ORDER BY active DESC, id LIMIT 1");
  q.bind(1, key);
  q.bind(2, key);
  if (!q.executeStep()) return std::nullopt;
  return row_record(q);
}

// ---- logo images -------------------------------------------------------------------------

struct VipsRef {
  // Holds one reference, given back on replacement or destruction, so an exception in the middle
  // of the image steps releases the current image.
  VipsImage* image = nullptr;
  ~VipsRef() {
    if (image != nullptr) core::image_library()->object_unref(image);
  }
  void replace(VipsImage* next) {
    if (image != nullptr) core::image_library()->object_unref(image);
    image = next;
  }
};

constexpr const char* kUnsupportedLogo = "Logo ei ole tuettu PNG-, JPEG- tai WebP-kuva.";

// Empties the libvips error buffer, which would otherwise keep growing with each refused file. It
// uses the library pointer, so it may be called only after the library has been found to be
// present.
[[noreturn]] void unsupported_logo() {
  core::image_library()->error_clear();
  throw ClubValueError(kUnsupportedLogo);
}

// Runs one image step and puts its output in place of its input, or throws when the step fails.
// The input's reference can be dropped at once, since libvips operations keep references of their
// own to what they still read.
template <class Step>
void apply(VipsRef& current, Step step) {
  VipsImage* produced = nullptr;
  if (step(current.image, &produced) != 0 || produced == nullptr) unsupported_logo();
  current.replace(produced);
}

struct LogoPng {
  std::string bytes;
  int width = 0;
  int height = 0;
};

// Turns an uploaded picture into a PNG of bounded size. The cheap checks on the header come before
// any decoding, then the pixels are decoded, turned upright, converted to sRGB, shrunk if needed
// and saved. A refused file ends in ClubValueError.
LogoPng normalize_logo_image(std::string_view content) {
  const core::ImageLibrary* library = core::image_library();
  if (library == nullptr) throw ClubValueError(kUnsupportedLogo);
  const core::ImageLibrary& vips = *library;
  const auto header = core::read_image_header(content);
  if (!header) unsupported_logo();
  if (header->width <= 0 || header->height <= 0) throw ClubValueError("Logon kuvakoko on virheellinen.");
  // The size claimed by the header is judged before decoding, so a small file that unpacks to a
  // huge picture is refused without spending the memory.
  if (core::pixels_exceed(header->width, header->height, MAX_CLUB_LOGO_PIXELS)) throw ClubValueError("Logon pikselimäärä on liian suuri.");
  const char* loader = vips.foreign_find_load_buffer(content.data(), content.size());
  if (loader == nullptr) unsupported_logo();
  const std::string loader_name(loader);
  const std::string expected = header->format == "jpeg"  ? "VipsForeignLoadJpegBuffer"
                               : header->format == "png" ? "VipsForeignLoadPngBuffer"
                                                         : "VipsForeignLoadWebpBuffer";
  // The format read from the header and the loader libvips picks from the content must agree; a
  // file that the two take for different formats is refused. Formats other than JPEG and PNG are
  // expected to be WebP.
  if (loader_name != expected) unsupported_logo();
  VipsRef image;
  {
    VipsImage* loaded = nullptr;
    void* data = const_cast<char*>(content.data());
    int result = -1;
    if (header->format == "jpeg") {
      // With "fail" set, a truncated or damaged file is an error and not a partly filled picture;
      // the other two loaders get the same setting.
      result = vips.jpegload_buffer(data, content.size(), &loaded, "fail", TRUE, nullptr);
    } else if (header->format == "png") {
      result = vips.pngload_buffer(data, content.size(), &loaded, "fail", TRUE, nullptr);
    } else {
      result = vips.webpload_buffer(data, content.size(), &loaded, "fail", TRUE, nullptr);
    }
    if (result != 0 || loaded == nullptr) unsupported_logo();
    image.replace(loaded);
  }
  // The limits are applied again to the size the decoder reports, as the earlier check relied on
  // the header alone. The 64-bit type keeps the product of width and height from overflowing.
  const std::int64_t decoded_w = vips.image_get_width(image.image);
  const std::int64_t decoded_h = vips.image_get_height(image.image);
  if (decoded_w <= 0 || decoded_h <= 0) throw ClubValueError("Logon kuvakoko on virheellinen.");
  if (decoded_w * decoded_h > MAX_CLUB_LOGO_PIXELS) throw ClubValueError("Logon pikselimäärä on liian suuri.");
  // libvips decodes lazily, so copying to memory forces the whole picture to be read here. Damage
  // anywhere in the file shows up at this step, and the later steps work on plain pixels.
  apply(image, [&](VipsImage* in, VipsImage** out) {
    *out = vips.image_copy_memory(in);
    return *out == nullptr ? -1 : 0;
  });
  // Applies the orientation tag to the pixels while the tag still exists; saving strips the
  // metadata, and a photo taken sideways would otherwise stay sideways.
  apply(image, [&](VipsImage* in, VipsImage** out) { return vips.autorot(in, out, nullptr); });
  const bool alpha = vips.image_hasalpha(image.image) != 0;
  apply(image, [&](VipsImage* in, VipsImage** out) { return vips.colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr); });
  const int wanted_bands = alpha ? 4 : 3;
  // Extra bands are dropped so that the saved picture has three, or four when there is
  // transparency.
  if (vips.image_get_bands(image.image) > wanted_bands) {
    apply(image, [&](VipsImage* in, VipsImage** out) { return vips.extract_band(in, out, 0, "n", wanted_bands, nullptr); });
  }
  const double width = vips.image_get_width(image.image);
  const double height = vips.image_get_height(image.image);
  // The 1.0 keeps small logos from being enlarged. Were the edge limit 500, a 1000 by 250 picture
  // would get the scale 0.5 and become 500 by 125.
  const double scale = std::min({1.0, MAX_CLUB_LOGO_EDGE / width, MAX_CLUB_LOGO_EDGE / height});
  if (scale < 1.0) {
    // A very thin picture could round to zero pixels on its short side, so each side is held to at
    // least 1. The two sides then get separate factors, so that the result lands on these whole
    // numbers.
    const double target_w = std::max(1.0, std::round(width * scale));
    const double target_h = std::max(1.0, std::round(height * scale));
    apply(image, [&](VipsImage* in, VipsImage** out) {
      return vips.resize(in, out, target_w / width, "vscale", target_h / height, "kernel", VIPS_KERNEL_LANCZOS3,
                         nullptr);
    });
  }
  apply(image, [&](VipsImage* in, VipsImage** out) { return vips.cast_uchar(in, out, nullptr); });
  void* buffer = nullptr;
  std::size_t length = 0;
  // Stripping leaves out metadata carried by the upload, such as camera details or a location.
  if (vips.pngsave_buffer(image.image, &buffer, &length, "compression", 9, "strip", TRUE, nullptr) != 0) {
    unsupported_logo();
  }
  LogoPng png{std::string(static_cast<const char*>(buffer), length), vips.image_get_width(image.image),
              vips.image_get_height(image.image)};
  // The buffer was allocated by libvips and must be freed by it, once the bytes have been copied
  // into the string.
  vips.free(buffer);
  return png;
}

// Works in the runtime folder only, so a packaged logo of the same name is not touched. An empty
// name must stop here, as the path would otherwise mean the folder itself. A file that is already
// gone is no error.
void remove_runtime_logo(const std::string& filename) {
  const std::string name = last_path_component(filename);
  if (name.empty()) return;
  std::error_code ec;
  fs::remove(runtime_logo_dir() / name, ec);
}

// Replaces all ten logo columns together: a key absent from the record is stored as an empty text
// or 0, and an absent status as "missing", so nothing of the previous logo is left behind. A key
// that matches no row changes nothing.
void write_logo_columns(SQLite::Database& db, const std::string& short_key, const Json& logo) {
  SQLite::Statement q(db,
                      "UPDATE clubs SET logo_filename = ?, logo_status = ?, logo_width = ?, logo_height = ?, "
                      "logo_mime_type = ?, logo_sha256 = ?, logo_note = ?, logo_source_url = ?, "
                      "logo_source_page = ?, logo_updated_at = ? WHERE normalized_short_name = ?");
  q.bind(1, last_path_component(text_of(logo, "filename")));
  std::string status = text_of(logo, "status");
  q.bind(2, status.empty() ? std::string("missing") : status);
  q.bind(3, whole_of(logo, "width"));
  q.bind(4, whole_of(logo, "height"));
  q.bind(5, text_of(logo, "mime_type"));
  q.bind(6, text_of(logo, "sha256"));
  q.bind(7, text_of(logo, "note"));
  q.bind(8, text_of(logo, "source_url"));
  q.bind(9, text_of(logo, "source_page"));
  q.bind(10, text_of(logo, "updated_at"));
  q.bind(11, short_key);
  q.exec();
}

Json club_or_empty(const std::string& short_name) {
  auto found = find_club(Json(short_name));
  return found ? *found : Json::object();
}

// Counts the register changes made by this process and starts again from zero with it; atomic
// because requests may write and read it at the same time.
std::atomic<std::uint64_t> g_register_writes{0};

}  // namespace

// ---- paths ---------------------------------------------------------------------------------

fs::path club_db_path() { return core::paths().DATA_DIR / std::string(CLUB_DB_FILENAME); }
fs::path packaged_registry_path() { return core::paths().BASE_DIR / "reference_assets" / "okpa_clubs.json"; }
fs::path packaged_logo_dir() { return core::paths().BASE_DIR / "reference_assets" / "club_logos"; }
// Uploads are written here, in the data folder, apart from the logos that come with the program.
fs::path runtime_logo_dir() { return core::paths().DATA_DIR / "club_logos"; }

// The opening is done for its effect: the file and its tables exist afterwards, and the connection
// is closed again at once.
std::string ensure_club_reference_db() {
  open_migrated();
  return club_db_path().string();
}

// ---- parsing ----------------------------------------------------------------------------------

namespace {

// No club's name, town, address or contact is near this long; a cell whose
// text goes on past it holds more than one club's (a table nested in it).
constexpr std::size_t kClubTextChars = 500;

}  // namespace

// Reads clubs from every table row with enough data cells, whichever table it stands in, and
// returns them sorted by short name. Rows that are too short, lack a name or have an overlong cell
// are left out without an error, so callers judge the page by the number of clubs found.
std::vector<Json> parse_okpa_club_html_text(std::string_view html, const util::HtmlSource& source) {
  HtmlDocument document(util::HtmlPage(html, source));
  std::map<std::string, Json> by_key;
  std::vector<std::string> order;
  for (HtmlNode row : document.elements("tr")) {
    // A club's fields stand in td cells; th cells are headings.
    const std::vector<HtmlNode> cells =
        HtmlDocument::own_cells(row, SIZE_MAX, [](HtmlNode cell) { return cell.is("th"); });
    if (cells.size() < 5) continue;
    // With six cells or more the first is an extra column and is skipped, so the full name comes
    // from cell 1 and the contact from cell 5; with exactly five they come from cells 0 and 4.
    const std::size_t start = cells.size() >= 6 ? 1 : 0;
    bool sound = true;
    auto cell_text = [&](std::size_t i) {
      const util::CappedText text = util::shown_text(cells[start + i], kClubTextChars);
      // One cut cell marks the whole row as unsound, and it is dropped below instead of being
      // stored with a shortened text.
      sound = sound && !text.cut;
      return clean_text(text.text);
    };
    Json club{{"full_name", cell_text(0)}, {"short_name", cell_text(1)}, {"city", cell_text(2)}};
    std::string website;
    // The address of the first link is preferred to the cell's visible text, which may be only a
    // label; the text is used when the cell has no link.
    const auto links = HtmlDocument::descendants(cells[start + 3], "a");
    if (!links.empty()) website = clean_text(links.front().attribute("href"), kClubTextChars);
    club["website"] = links.empty() ? cell_text(3) : website;
    club["contact"] = cell_text(4);
    if (!sound || club["full_name"].get<std::string>().empty() || club["short_name"].get<std::string>().empty()) {
      continue;
    }
    const std::string key = lookup_key(club["short_name"].get<std::string>());
    // When two rows share a normalised short name, the later one's values win but the place of the
    // first is kept, which decides the order of clubs that the sort below finds equal.
    if (!by_key.contains(key)) order.push_back(key);
    by_key[key] = club;
  }
  std::vector<Json> clubs;
  for (const auto& key : order) clubs.push_back(by_key[key]);
  std::stable_sort(clubs.begin(), clubs.end(), [](const Json& a, const Json& b) {
    return core::casefold_text(a["short_name"].get<std::string>()) < core::casefold_text(b["short_name"].get<std::string>());
  });
  return clubs;
}

// Without a path the file named by the environment setting is read. Neither a path nor a setting,
// or a path that is not a regular file, is a ClubValueError, so an empty list always means a page
// that was read and held no club.
std::vector<Json> parse_okpa_club_html(const std::optional<fs::path>& path) {
  const std::optional<fs::path> file = path ? path : saved_page_setting();
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) {
    throw ClubValueError("Seuralistan lähdetiedostoa ei löytynyt: " + (file ? file->string() : std::string()));
  }
  std::ifstream in(*file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return parse_okpa_club_html_text(buffer.str());
}

// Accepts either an object or a bare list, which is wrapped as {"clubs": [...]}. A file that is
// absent or cannot be parsed gives an empty object, so lookups carry on without packaged data
// instead of failing.
Json load_packaged_registry() {
  std::ifstream in(packaged_registry_path(), std::ios::binary);
  if (!in) return Json::object();
  std::stringstream buffer;
  buffer << in.rdbuf();
  try {
    Json parsed = util::parse_json_text(buffer.str());
    if (parsed.is_array()) return Json{{"clubs", parsed}};
    return parsed.is_object() ? parsed : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

// ---- synchronisation ----------------------------------------------------------------------------

Json sync_club_reference_rows(const std::vector<Json>& rows, const std::string& source_url,
                              const std::string& source_updated_at, const std::string& registry_generated_at) {
  auto db = open_migrated();
  const std::string call_source_url = source_url.empty() ? okpa_club_source_url() : source_url;
  std::vector<std::pair<Json, Json>> kept;  // row, normalised logo
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    if (text_of(row, "full_name").empty() || text_of(row, "short_name").empty()) continue;
    // Rows without both names are dropped before the transaction begins, and row_count in the
    // answer counts only those kept.
    kept.emplace_back(row, normalize_logo_payload(row));
  }
  // The transaction rolls back when it is destroyed without a commit, so an exception at any row
  // leaves the previous register whole.
  SQLite::Transaction transaction(*db);
  // Every club is marked inactive first and those in the rows are made active again one by one. A
  // club that has left the source therefore keeps its row, logo and id, and can still be found by
  // name.
  db->exec("UPDATE clubs SET active = 0");
  for (const auto& [row, logo] : kept) {
    const std::string full_name = text_of(row, "full_name");
    const std::string short_name = text_of(row, "short_name");
    const std::string short_key = lookup_key(short_name);
    std::string row_source_url = text_of(row, "source_url");
    std::string row_updated_at = text_of(row, "source_updated_at");
    if (row_source_url.empty()) row_source_url = call_source_url;
    if (row_updated_at.empty()) row_updated_at = clean_text(source_updated_at);

    // Rows are matched on the normalised short name: a club with a changed full name updates its
    // row, while one with a changed short name gets a new row and the old one stays inactive.
    SQLite::Statement existing(*db, "SELECT logo_status FROM clubs WHERE normalized_short_name = ?");
    existing.bind(1, short_key);
    if (existing.executeStep()) {
      const bool uploaded = existing.getColumn(0).getString() == "user_uploaded";
      SQLite::Statement update(*db,
                               "UPDATE clubs SET full_name = ?, short_name = ?, city = ?, website = ?, contact = ?, "
                               "normalized_full_name = ?, source_url = ?, source_updated_at = ?, active = 1 "
                               "WHERE normalized_short_name = ?");
      update.bind(1, full_name);
      update.bind(2, short_name);
      update.bind(3, text_of(row, "city"));
      update.bind(4, text_of(row, "website"));
      update.bind(5, text_of(row, "contact"));
      update.bind(6, lookup_key(full_name));
      update.bind(7, row_source_url);
      update.bind(8, row_updated_at);
      update.bind(9, short_key);
      update.exec();
      // An uploaded logo survives every synchronisation.
      if (!uploaded) write_logo_columns(*db, short_key, logo);
      continue;
    }
    // The logo columns take their defaults here and are filled by write_logo_columns right after,
    // inside the same transaction.
    SQLite::Statement insert(*db,
                             "INSERT INTO clubs (full_name, short_name, city, website, contact, normalized_full_name, "
                             "normalized_short_name, source_url, source_updated_at, active) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1)");
    insert.bind(1, full_name);
    insert.bind(2, short_name);
    insert.bind(3, text_of(row, "city"));
    insert.bind(4, text_of(row, "website"));
    insert.bind(5, text_of(row, "contact"));
    insert.bind(6, lookup_key(full_name));
    insert.bind(7, short_key);
    insert.bind(8, row_source_url);
    insert.bind(9, row_updated_at);
    insert.exec();
    write_logo_columns(*db, short_key, logo);
  }
  // Both stamps are written even when empty. A sync from a saved page thus clears generated_at,
  // and a packaged registry that has a stamp will replace those rows at the next lookup.
  for (const auto& [key, value] : {std::pair<const char*, std::string>{"generated_at", clean_text(registry_generated_at)},
                                   {"source_updated_at", clean_text(source_updated_at)}}) {
    SQLite::Statement meta(*db, "INSERT OR REPLACE INTO club_registry_meta (key, value) VALUES (?, ?)");
    meta.bind(1, key);
    meta.bind(2, value);
    meta.exec();
  }
  transaction.commit();
  // Raised after the commit, so whoever sees the new version can already read the new rows.
  ++g_register_writes;
  return Json{{"row_count", kept.size()}, {"db_path", club_db_path().string()}};
}

Json sync_club_reference_html(const std::optional<fs::path>& path) {
  const std::optional<fs::path> file = path ? path : saved_page_setting();
  const std::vector<Json> rows = parse_okpa_club_html(file);
  // A page of no club is a failed sync: the register stays as it was.
  if (rows.empty()) throw ClubValueError("Seuralistan sivulta ei löytynyt yhtään seuraa; rekisteriä ei korvattu.");
  // Rows read from a page carry no logo, so the clubs listed on it end with the logo status
  // "missing", except those with an uploaded logo.
  Json result = sync_club_reference_rows(rows, okpa_club_source_url(), "", "");
  result["source_path"] = file ? file->string() : std::string();
  return result;
}

namespace {
std::atomic<std::int64_t> g_page_deadline_ms{CLUB_PAGE_DEADLINE.count()};
}  // namespace

std::chrono::milliseconds club_page_deadline() { return std::chrono::milliseconds(g_page_deadline_ms.load()); }

// Without a value the built-in deadline is restored.
void set_club_page_deadline_for_tests(std::optional<std::chrono::milliseconds> deadline) {
  g_page_deadline_ms.store(deadline.value_or(CLUB_PAGE_DEADLINE).count());
}

// Fetches and checks the page fully before touching the database, so a failed request, an
// oversized page or a page with too few clubs leaves the register as it was. Packaged logos are
// joined on afterwards, because the page itself supplies none.
Json sync_club_reference_online(util::HttpClient* client) {
  util::HttpClient& http = client != nullptr ? *client : util::default_http_client();
  const std::string url = okpa_club_source_url();
  util::HttpRequest request;
  request.url = url;
  request.allowed_schemes = allowed_schemes_for(url);
  request.headers = {{"User-Agent", user_agent("RAKTO/1.0")}, {"Accept", "text/html,application/xhtml+xml"}};
  // The read time-out alone lets a site that sends a byte now and then hold
  // the sync for ever: the page as a whole has a deadline.
  request.connect_timeout = std::chrono::seconds(8);
  request.read_timeout = std::chrono::seconds(45);
  const std::chrono::milliseconds whole = club_page_deadline();
  util::FetchDeadline(whole).bound(request, whole);
  request.max_response_bytes = MAX_CLUB_PAGE_BYTES;
  util::HttpResponse response = http.send(request);
  util::ensure_success(response);

  std::vector<Json> clubs;
  try {
    clubs = parse_okpa_club_html_text(
        response.body, {.content_type = response.header_list("Content-Type").value_or(""), .max_bytes = MAX_CLUB_PAGE_BYTES});
  } catch (const util::HtmlPageTooLarge&) {
    // Decoded, the page grew past the bound its answer is held to.
    throw util::HttpError(util::HttpFailure::too_large,
                          "answer larger than " + std::to_string(MAX_CLUB_PAGE_BYTES) + " bytes");
  }
  // A page whose layout has changed may still yield a few rows, and syncing those would mark all
  // other clubs inactive.
  if (clubs.size() < MIN_ONLINE_CLUB_COUNT) {
    throw ClubValueError("OKPA:n jäsenseurataulukosta löytyi vain " + std::to_string(clubs.size()) +
                         " seuraa; rekisteriä ei korvattu.");
  }
  std::map<std::string, Json> packaged_logos;
  for (const auto& club : registry_clubs(load_packaged_registry())) {
    const std::string short_name = text_of(club, "short_name");
    if (short_name.empty()) continue;
    // Keyed by the same normalised short name as the register, so differences in spelling that the
    // key evens out do not lose the logo.
    packaged_logos[lookup_key(short_name)] = normalize_logo_payload(club);
  }
  for (auto& club : clubs) {
    auto found = packaged_logos.find(lookup_key(club["short_name"].get<std::string>()));
    if (found == packaged_logos.end()) continue;
    const std::string status = text_of(found->second, "status");
    if (!status.empty() && status != "missing" && status != "fallback") club["logo"] = found->second;
  }
  const std::string now = utc_timestamp_offset();
  // The "online-" prefix is the mark ensure_seed_data looks for; without it the next lookup would
  // put the packaged rows back over these.
  Json result = sync_club_reference_rows(clubs, url, now, "online-" + now);
  result["source_url"] = url;
  result["source_updated_at"] = now;
  return result;
}

// ---- lookups ---------------------------------------------------------------------------------------

Json list_clubs(bool include_inactive) {
  ensure_seed_data();
  auto db = open_migrated();
  // NOCASE evens out only the ASCII letters, so names starting with Ä or Ö sort after Z; the id
  // settles ties.
  SQLite::Statement q(*db, std::string("SELECT ") + kSelectColumns + " FROM clubs" +
                               (include_inactive ? "" : " WHERE active = 1") + " ORDER BY short_name COLLATE NOCASE, id");
  Json out = Json::array();
  while (q.executeStep()) out.push_back(list_record(row_record(q)));
  return out;
}

std::optional<Json> find_club(const Json& name) {
  const std::string key = lookup_key(name.is_null() ? std::string() : core::value_text(name));
  // An empty name is answered before the register is opened or seeded.
  if (key.empty()) return std::nullopt;
  ensure_seed_data();
  auto db = open_migrated();
  return find_by_key(*db, key);
}

std::optional<ClubLogoFile> logo_for_club(const Json& name) {
  auto club = find_club(name);
  if (!club) return std::nullopt;
  const std::string filename = last_path_component(club->value("logo_filename", ""));
  if (filename.empty()) return std::nullopt;
  std::error_code ec;
  // The packaged folder is searched first, so it wins if both hold a file of that name. A row
  // whose file is in neither folder gives no logo, just as an unknown club does.
  for (const fs::path& folder : {packaged_logo_dir(), runtime_logo_dir()}) {
    const fs::path file = folder / filename;
    if (!fs::is_regular_file(file, ec)) continue;
    std::string mime = club->value("logo_mime_type", "");
    std::string status = club->value("logo_status", "");
    return ClubLogoFile{file, mime.empty() ? "application/octet-stream" : mime, status.empty() ? "missing" : status,
                        club->value("logo_sha256", "")};
  }
  return std::nullopt;
}

// Gives a name to show in every case: for an unknown club the cleaned input serves as both short
// and full name, and for a known one it fills in whichever of them is empty.
Json club_brand(const Json& name) {
  const std::string text = clean_text(name.is_null() ? std::string() : core::value_text(name));
  auto club = find_club(Json(text));
  if (!club) {
    return Json{{"club_name", text},
                {"club_full_name", text},
                {"club_city", ""},
                {"club_logo_url", ""},
                {"club_logo_status", "missing"}};
  }
  auto or_else = [](const std::string& value, const std::string& fallback) { return value.empty() ? fallback : value; };
  return Json{{"club_name", or_else(club->value("short_name", ""), text)},
              {"club_full_name", or_else(club->value("full_name", ""), text)},
              {"club_city", club->value("city", "")},
              {"club_logo_url", club->value("logo_url", "")},
              {"club_logo_status", or_else(club->value("logo_status", ""), "missing")}};
}

// Maps any known spelling, full name included, to the register's short name; an unknown club keeps
// its cleaned text, so the result can be used without checking whether the club was found.
std::string normalize_club_name(const Json& name) {
  const std::string text = clean_text(name.is_null() ? std::string() : core::value_text(name));
  if (text.empty()) return text;
  auto club = find_club(Json(text));
  return club ? club->value("short_name", text) : text;
}

std::string club_full_name(const Json& name) {
  const std::string text = clean_text(name.is_null() ? std::string() : core::value_text(name));
  if (text.empty()) return text;
  auto club = find_club(Json(text));
  return club ? club->value("full_name", text) : text;
}

// Changes whenever this process has written the register or when the files in use are others, so
// equal versions let a caller keep results it has worked out from the register.
std::string club_register_version() {
  return club_db_path().string() + "|" + packaged_registry_path().string() + "|" + std::to_string(g_register_writes.load());
}

// ---- logos ---------------------------------------------------------------------------------------------

Json store_club_logo(const Json& name, std::string_view content, const std::string& original_filename) {
  // The club must exist, and the content must be neither empty nor too large, before the costly
  // image work begins.
  auto club = find_club(name);
  if (!club) throw ClubNotFoundError(kNotFound);
  if (content.empty()) throw ClubValueError("Logotiedosto on tyhjä.");
  if (content.size() > MAX_CLUB_LOGO_BYTES) throw ClubValueError(std::string(CLUB_LOGO_TOO_LARGE_MESSAGE));
  const LogoPng png = normalize_logo_image(content);

  // The hash is taken of the re-encoded PNG, not of the upload, so it matches the file that is
  // served.
  const std::string digest = util::sha256_hex(png.bytes);
  const std::string short_name = club->value("short_name", "");
  std::string stem = lookup_key(short_name).substr(0, 80);
  if (stem.empty()) stem = "tuntematon-seura";
  // A stem of "abc" gives "abc-user-", 16 hash characters and ".png". A different picture thus
  // gets a different name, and the same picture the same one.
  const std::string filename = stem + "-user-" + digest.substr(0, 16) + ".png";
  const fs::path folder = runtime_logo_dir();
  fs::create_directories(folder);
  // The file is written before the row is changed, so the row does not point to a logo that is not
  // there; a failure here leaves the old logo in use.
  core::write_file_replacing(folder, filename, fs::path(filename).replace_extension(".tmp").string(), png.bytes);

  const std::string previous_status = club->value("logo_status", "");
  const std::string previous_file = club->value("logo_filename", "");
  std::string uploaded_name = last_path_component(original_filename);
  if (uploaded_name.empty()) uploaded_name = "kuvatiedosto";
  {
    // The block closes this connection before the club is read again at the end through a new one.
    auto db = open_migrated();
    write_logo_columns(*db, lookup_key(short_name),
                       Json{{"filename", filename},
                            {"status", "user_uploaded"},
                            {"width", png.width},
                            {"height", png.height},
                            {"mime_type", "image/png"},
                            {"sha256", digest},
                            {"note", "Käyttäjän lisäämä logo (" + uploaded_name + ")."},
                            {"source_url", ""},
                            {"source_page", ""},
                            {"updated_at", utc_timestamp_offset()}});
  }
  ++g_register_writes;
  // The old upload goes only once the row points to the new file. Uploading the same picture again
  // gives the same name, and without the comparison the file just written would be deleted.
  if (previous_status == "user_uploaded" && last_path_component(previous_file) != filename) {
    remove_runtime_logo(previous_file);
  }
  return club_or_empty(short_name);
}

Json reset_club_logo(const Json& name) {
  auto club = find_club(name);
  if (!club) throw ClubNotFoundError(kNotFound);
  const std::string short_name = club->value("short_name", "");
  const std::string short_key = lookup_key(short_name);
  // Stays in force when the package has no entry for the club, so a reset then leaves it without a
  // logo.
  Json logo = missing_logo();
  for (const auto& packaged : registry_clubs(load_packaged_registry())) {
    if (lookup_key(text_of(packaged, "short_name")) == short_key && !short_key.empty()) {
      logo = normalize_logo_payload(packaged);
      break;
    }
  }
  {
    auto db = open_migrated();
    // The status is no longer "user_uploaded" after this unless the packaged entry says so itself,
    // and later syncs may then replace the logo again.
    write_logo_columns(*db, short_key, logo);
  }
  ++g_register_writes;
  // The record was read before the reset, so it still names the uploaded file, which is removed
  // only now that the row has let go of it.
  if (club->value("logo_status", "") == "user_uploaded") remove_runtime_logo(club->value("logo_filename", ""));
  return club_or_empty(short_name);
}

}  // namespace reference
