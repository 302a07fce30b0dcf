// The state object and its compact text with the fingerprint, in one pass.
#include "core/store/state_file.hpp"
#include "core/store/state_store_parts.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/model/globals.hpp"
#include "core/model/state.hpp"
#include "core/store/checkpoints.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/settings.hpp"
#include "util/time.hpp"

namespace core {
namespace state_store {

// ---- the state object -------------------------------------------------------

json active_object(const State& s) {
  json active = json::object();
  active["active_group_id"] = s.ACTIVE_GROUP_ID ? json(*s.ACTIVE_GROUP_ID) : json(nullptr);
  active["active_lifter_id"] = s.ACTIVE_LIFTER_ID ? json(*s.ACTIVE_LIFTER_ID) : json(nullptr);
  active["current_lift_type"] = s.CURRENT_LIFT_TYPE ? json(*s.CURRENT_LIFT_TYPE) : json(nullptr);
  active["current_attempt"] = s.CURRENT_ATTEMPT;
  return active;
}

json table_object(const JsonTable& table) {
  json out = json::object();
  for (const auto& [key, value] : table) out[key] = value;
  return out;
}

json list_array(const JsonList& list) {
  json out = json::array();
  for (const auto& value : list) out.push_back(value);
  return out;
}

json serialize(const State& s) {
  json out = json::object();
  out["users"] = table_object(s.USERS);
  out["password_setup_tokens"] = table_object(s.PASSWORD_SETUP_TOKENS);
  out["categories"] = table_object(s.CATEGORIES);
  json registrations = json::array();
  for (const auto& [id, registrant] : s.REGISTRATIONS) registrations.push_back(registrant.to_json());
  out["registrations"] = std::move(registrations);
  json competitors = json::array();
  for (const auto& [id, competitor] : s.COMPETITORS) competitors.push_back(competitor.to_json());
  out["competitors"] = std::move(competitors);
  json groups = json::array();
  for (const auto& [id, group] : s.GROUPS) groups.push_back(group.to_json());
  out["groups"] = std::move(groups);
  json judges = json::array();
  for (const auto& [id, judge] : s.JUDGES) judges.push_back(judge.to_json());
  out["judges"] = std::move(judges);
  out["judge_assignments"] = list_array(s.JUDGE_ASSIGNMENTS);
  out["competition_info"] = s.COMPETITION_INFO;
  out["award_session"] = s.AWARD_SESSION;
  out["competition_flow"] = s.COMPETITION_FLOW;
  out["stream_output_state"] = s.STREAM_OUTPUT_STATE;
  out["stream_automation_state"] = s.STREAM_AUTOMATION_STATE;
  out["stream_automation_runtime"] = s.STREAM_AUTOMATION_RUNTIME;
  out["camera_companions"] = table_object(s.CAMERA_COMPANIONS);
  out["companion_pairings"] = table_object(s.COMPANION_PAIRINGS);
  out["companion_devices"] = table_object(s.COMPANION_DEVICES);
  out["companion_messages"] = list_array(s.COMPANION_MESSAGES);
  out["companion_jury_reviews"] = table_object(s.COMPANION_JURY_REVIEWS);
  out["competition_event_history"] = list_array(s.COMPETITION_EVENT_HISTORY);
  out["active"] = active_object(s);
  return out;
}

// ---- the state text in one pass --------------------------------------------------

void append_table(std::string& out, const JsonTable& table) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : table) {
    if (!first) out.push_back(',');
    first = false;
    util::append_json_string(out, key);
    out.push_back(':');
    util::append_compact(out, value);
  }
  out.push_back('}');
}

void append_list(std::string& out, const JsonList& list) {
  out.push_back('[');
  bool first = true;
  for (const auto& value : list) {
    if (!first) out.push_back(',');
    first = false;
    util::append_compact(out, value);
  }
  out.push_back(']');
}

std::string canonical_table(const JsonTable& table) {
  std::vector<const std::pair<std::string, json>*> items;
  items.reserve(table.size());
  for (const auto& item : table) items.push_back(&item);
  std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out = "{";
  bool first = true;
  for (const auto* item : items) {
    if (!first) out.push_back(',');
    first = false;
    util::append_json_string(out, item->first);
    out.push_back(':');
    out += util::dump_canonical(item->second);
  }
  out.push_back('}');
  return out;
}

using CanonicalPieces = std::vector<std::shared_ptr<const std::string>>;

// The event tail, each event written once: a save of a long meet would
// otherwise turn thousands of unchanged events into text every time. The
// events kept from the last save are mostly one run (the tail grows at its
// end and is trimmed at its front), copied as one piece.
void append_event_tail(std::string& out, const JsonList& events, EventTailText& cache) {
  using Item = EventTailText::Item;
  std::vector<Item> items;
  items.reserve(events.size());
  out.push_back('[');
  const std::size_t base = out.size();
  // Where an event object of the last save stands in its list; made at the
  // first event that is not the next one of the run.
  std::unordered_map<const void*, std::size_t> index;
  bool indexed = false;
  std::size_t run_begin = 0, run_end = 0;  // [begin, end) of cache.items being copied
  auto flush_run = [&] {
    if (run_begin == run_end) return;
    const std::size_t shift_from = cache.items[run_begin].begin;
    const std::size_t at = out.size() - base;
    out.append(cache.text, shift_from, cache.items[run_end - 1].end - shift_from);
    for (std::size_t k = run_begin; k < run_end; ++k) {
      Item& item = cache.items[k];
      item.begin = item.begin - shift_from + at;
      item.end = item.end - shift_from + at;
      items.push_back(std::move(item));
      item.object = nullptr;  // taken: never matched again
    }
    run_begin = run_end;  // empty: the next run is looked for from here
  };
  auto matches = [&](std::size_t k, const void* object, std::size_t size, std::string_view id) {
    const Item& item = cache.items[k];
    return item.object != nullptr && item.object == object && item.size == size && item.id == id;
  };
  bool first = true;
  for (const auto& event : events) {
    const auto id = event.is_object() ? event.find("id") : event.end();
    const bool reusable = id != event.end() && id->is_string();
    const void* object = reusable ? &event.get_ref<const json::object_t&>() : nullptr;
    if (reusable) {
      const std::string& key = id->get_ref<const std::string&>();
      if (run_begin != run_end && run_end < cache.items.size() && matches(run_end, object, event.size(), key)) {
        ++run_end;  // the next event of the run: its comma is in the copied piece
        continue;
      }
      // The tail trimmed at its front by a few events: the run starts just
      // after where the last one ended.
      bool probed = false;
      for (std::size_t k = run_end; k < std::min(run_end + 8, cache.items.size()); ++k) {
        if (matches(k, object, event.size(), key)) {
          flush_run();
          if (!first) out.push_back(',');
          first = false;
          run_begin = k;
          run_end = k + 1;
          probed = true;
          break;
        }
      }
      if (probed) continue;
      if (!indexed) {
        index.reserve(cache.items.size());
        for (std::size_t k = 0; k < cache.items.size(); ++k) {
          if (cache.items[k].object) index.emplace(cache.items[k].object, k);
        }
        indexed = true;
      }
      if (auto hit = index.find(object); hit != index.end() && matches(hit->second, object, event.size(), key)) {
        flush_run();
        if (!first) out.push_back(',');
        first = false;
        run_begin = hit->second;
        run_end = run_begin + 1;
        continue;
      }
    }
    flush_run();
    if (!first) out.push_back(',');
    first = false;
    Item item;
    item.begin = out.size() - base;
    util::append_compact(out, event);
    item.end = out.size() - base;
    if (reusable) {
      item.object = object;
      item.size = event.size();
      item.id = id->get_ref<const std::string&>();
    }
    items.push_back(std::move(item));
  }
  flush_run();
  cache.text.assign(out, base, out.size() - base);
  cache.items = std::move(items);
  out.push_back(']');
}

// The texts of a table's records made on a few threads, in table order: the
// first pass after a start has no text of an earlier save to reuse, and the
// canonical form (sorted keys) of every record is most of its cost.
template <class Table>
void prime_table_texts(const Table& table, RecordTexts& cache) {
  constexpr std::size_t kSmallTable = 128;
  if (!cache.empty() || table.size() < kSmallTable) return;
  std::vector<const typename Table::value_type*> items;
  items.reserve(table.size());
  for (const auto& item : table) items.push_back(&item);
  RecordTexts made(items.size());
  std::atomic<bool> failed{false};
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t workers = std::min<std::size_t>({cores, 4, items.size() / (kSmallTable / 2)});
  auto work = [&](std::size_t first, std::size_t last) {
    try {
      for (std::size_t k = first; k < last && !failed.load(std::memory_order_relaxed); ++k) {
        auto text = std::make_shared<RecordText>();
        text->id = items[k]->first;
        items[k]->second.append_json(text->compact);
        try {
          text->canonical = std::make_shared<const std::string>(util::dump_canonical(items[k]->second.to_json()));
        } catch (const util::JsonValueError&) {
          // No canonical form: the pass finds none and leaves the fingerprint out.
        }
        made[k] = std::move(text);
      }
    } catch (...) {
      // The pass itself makes the texts then, and meets the error where it belongs.
      failed = true;
    }
  };
  std::vector<std::thread> threads;
  const std::size_t share = (items.size() + workers - 1) / workers;
  try {
    for (std::size_t w = 1; w < workers; ++w) {
      threads.emplace_back(work, std::min(items.size(), w * share), std::min(items.size(), (w + 1) * share));
    }
  } catch (const std::system_error&) {
    // No thread to be had: the records left are made here.
    for (auto& t : threads) t.join();
    threads.clear();
    work(0, items.size());
    if (!failed) cache = std::move(made);
    return;
  }
  work(0, std::min(items.size(), share));
  for (auto& t : threads) t.join();
  if (!failed) cache = std::move(made);
}

void prime_record_texts(const State& s, SaveBookkeeping& book) {
  prime_table_texts(s.REGISTRATIONS, book.registration_texts);
  prime_table_texts(s.COMPETITORS, book.competitor_texts);
  prime_table_texts(s.GROUPS, book.group_texts);
}

SaveText serialize_for_save(const State& s, SaveBookkeeping& book) {
  bool canonical_ok = true;
  // Each record's compact text is written; only a record whose text differs
  // from the last save is turned into a value again for its canonical text.
  auto append_records = [&](std::string& out, const auto& table, RecordTexts& cache, CanonicalPieces& pieces) {
    RecordTexts next;
    next.reserve(table.size());
    std::unordered_map<std::string_view, std::size_t> index;  // by id, made when a record is not at its place
    bool indexed = false;
    out.push_back('[');
    bool first = true;
    std::size_t position = 0;
    for (const auto& item : table) {
      const auto& record = item.second;
      if (!first) out.push_back(',');
      first = false;
      const std::size_t start = out.size();
      record.append_json(out);
      const std::string_view compact = std::string_view(out).substr(start);
      // The record at its own place, else (the table changed its order)
      // the record under its id; either is taken only when the text is the same.
      std::shared_ptr<const RecordText> text;
      const RecordText* at = position < cache.size() ? cache[position].get() : nullptr;
      if (!at || at->id != item.first) {
        if (!indexed) {
          index.reserve(cache.size());
          for (std::size_t k = 0; k < cache.size(); ++k) index.emplace(cache[k]->id, k);
          indexed = true;
        }
        auto hit = index.find(item.first);
        at = hit == index.end() ? nullptr : cache[hit->second].get();
        if (at) text = cache[hit->second];
      } else {
        text = cache[position];
      }
      if (text && text->compact != compact) text.reset();
      ++position;
      if (!text || (!text->canonical && canonical_ok)) {
        auto made = std::make_shared<RecordText>();
        made->id = item.first;
        made->compact.assign(compact);
        if (canonical_ok) {
          try {
            made->canonical = std::make_shared<const std::string>(util::dump_canonical(record.to_json()));
          } catch (const util::JsonValueError&) {
            canonical_ok = false;
          }
        }
        text = std::move(made);
      }
      if (!text->canonical) canonical_ok = false;
      pieces.push_back(text->canonical);
      next.push_back(std::move(text));
    }
    out.push_back(']');
    cache = std::move(next);
  };

  SaveText result;
  std::string& out = result.text;
  out.reserve(book.last_text_size + book.last_text_size / 8 + 4096);
  CanonicalPieces registrations, competitors, groups, ignored;
  out += "{\"users\":";
  append_table(out, s.USERS);
  out += ",\"password_setup_tokens\":";
  append_table(out, s.PASSWORD_SETUP_TOKENS);
  out += ",\"categories\":";
  append_table(out, s.CATEGORIES);
  out += ",\"registrations\":";
  append_records(out, s.REGISTRATIONS, book.registration_texts, registrations);
  out += ",\"competitors\":";
  append_records(out, s.COMPETITORS, book.competitor_texts, competitors);
  out += ",\"groups\":";
  append_records(out, s.GROUPS, book.group_texts, groups);
  out += ",\"judges\":[";
  bool first = true;
  for (const auto& [id, judge] : s.JUDGES) {
    if (!first) out.push_back(',');
    first = false;
    judge.append_json(out);
  }
  out += "],\"judge_assignments\":";
  append_list(out, s.JUDGE_ASSIGNMENTS);
  out += ",\"competition_info\":";
  util::append_compact(out, s.COMPETITION_INFO);
  out += ",\"award_session\":";
  util::append_compact(out, s.AWARD_SESSION);
  out += ",\"competition_flow\":";
  util::append_compact(out, s.COMPETITION_FLOW);
  out += ",\"stream_output_state\":";
  util::append_compact(out, s.STREAM_OUTPUT_STATE);
  out += ",\"stream_automation_state\":";
  util::append_compact(out, s.STREAM_AUTOMATION_STATE);
  out += ",\"stream_automation_runtime\":";
  util::append_compact(out, s.STREAM_AUTOMATION_RUNTIME);
  out += ",\"camera_companions\":";
  append_table(out, s.CAMERA_COMPANIONS);
  out += ",\"companion_pairings\":";
  append_table(out, s.COMPANION_PAIRINGS);
  out += ",\"companion_devices\":";
  append_table(out, s.COMPANION_DEVICES);
  out += ",\"companion_messages\":";
  append_list(out, s.COMPANION_MESSAGES);
  out += ",\"companion_jury_reviews\":";
  append_table(out, s.COMPANION_JURY_REVIEWS);
  out += ",\"competition_event_history\":";
  append_event_tail(out, s.COMPETITION_EVENT_HISTORY, book.event_tail);
  out += ",\"active\":";
  const json active = active_object(s);
  util::append_compact(out, active);
  out.push_back('}');
  book.last_text_size = out.size();
  if (!canonical_ok) return result;

  // The snapshot's canonical text: its seven keys in sorted order.
  try {
    json info = json::object();
    if (s.COMPETITION_INFO.is_object()) {
      for (auto it = s.COMPETITION_INFO.begin(); it != s.COMPETITION_INFO.end(); ++it) {
        if (!is_credential_like_key(it.key())) info[it.key()] = it.value();
      }
    }
    DigestStream digest_stream;
    auto pieces = [&](const CanonicalPieces& list) {
      digest_stream.update("[");
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) digest_stream.update(",");
        digest_stream.update(*list[i]);
      }
      digest_stream.update("]");
    };
    digest_stream.update("{\"active\":");
    digest_stream.update(util::dump_canonical(active));
    digest_stream.update(",\"categories\":");
    digest_stream.update(canonical_table(s.CATEGORIES));
    digest_stream.update(",\"competition_flow\":");
    digest_stream.update(util::dump_canonical(s.COMPETITION_FLOW));
    digest_stream.update(",\"competition_info\":");
    digest_stream.update(util::dump_canonical(info));
    digest_stream.update(",\"competitors\":");
    pieces(competitors);
    digest_stream.update(",\"groups\":");
    pieces(groups);
    digest_stream.update(",\"registrations\":");
    pieces(registrations);
    digest_stream.update("}");
    result.digest = digest_stream.hex();
  } catch (const util::JsonValueError&) {
    result.digest.reset();
  }
  return result;
}

}  // namespace state_store

using namespace state_store;



}  // namespace core
