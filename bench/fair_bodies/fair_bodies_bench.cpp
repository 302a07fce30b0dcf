// The meet's requests beside parties that fill the server's body bounds, in
// one process: the web server with a small meet of its own (a referee's
// signed-in decisions, a login from another address, a secretary's JSON and
// the health check), each every 100 ms, while one phase's attack runs.
// Prints the meet's p50/p99/max, its answers that were not 2xx/401 as
// expected (503s counted apart), the attack's answers and the server's
// processor time (the process's less the attack's own threads).
//
//   fair_bodies_bench --phase NAME [--seconds S]
// Phases: baseline, chunks, declarations, slow_imports, refusal_flood, venue,
// polling_bodies.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/app.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web/socketio.hpp"
#include "web/test_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using web::testing::RawConnection;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int status_of(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

struct Meet {
  std::mutex mutex;
  std::vector<double> latencies_ms;
  int unexpected = 0;
  int busy = 0;
  int slow = 0;  // past 1 s
  void add(double ms, bool expected, int status) {
    std::lock_guard lock(mutex);
    latencies_ms.push_back(ms);
    if (!expected) ++unexpected;
    if (status == 503) ++busy;
    if (ms > 1000) ++slow;
  }
};

// The answers one of the venue's own parties got in a phase (a login, a
// phone's join request, a display's posts).
struct Tally {
  std::mutex mutex;
  int asked = 0;
  int expected = 0;
  int busy = 0;  // 503
  double max_ms = 0;
  void add(double ms, bool as_expected, int status) {
    std::lock_guard lock(mutex);
    ++asked;
    if (as_expected) ++expected;
    if (status == 503) ++busy;
    max_ms = std::max(max_ms, ms);
  }
};

// One HTTP exchange on a fresh connection ("Connection: close"): the status
// and the body; 0 when no answer came within `wait`.
std::pair<int, std::string> exchange(std::uint16_t port, const std::string& from, const std::string& request,
                                     std::chrono::milliseconds wait = 10s) {
  try {
    RawConnection connection("127.0.0.1", port, from);
    connection.send(request);
    std::string answer;
    connection.wait_closed(wait, &answer);
    const auto end_of_head = answer.find("\r\n\r\n");
    return {status_of(answer), end_of_head == std::string::npos ? std::string() : answer.substr(end_of_head + 4)};
  } catch (...) {
    return {0, {}};
  }
}

std::string post_of(const std::string& target, const std::string& body, const std::string& type = "application/json") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A new Engine.IO polling session of `from`, connected to the default
// namespace; its sid, or empty.
std::string open_polling_session(std::uint16_t port, const std::string& from) {
  const auto [status, body] =
      exchange(port, from, "GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto at = body.find("\"sid\":\"");
  if (status != 200 || at == std::string::npos) return {};
  const std::string sid = body.substr(at + 7, body.find('"', at + 7) - at - 7);
  const auto [connected, ok] =
      exchange(port, from, post_of("/socket.io/?EIO=4&transport=polling&sid=" + sid, "40", "text/plain;charset=UTF-8"));
  return connected == 200 ? sid : std::string();
}

struct Attack {
  std::atomic<bool> stop{false};
  std::atomic<long> bytes_sent{0};
  std::mutex mutex;
  std::vector<std::thread> threads;
  std::atomic<double> cpu{0};  // the attack's own threads
  std::atomic<long> answers[6]{};  // 2xx 4xx 408 413 503 none
  void count(int status) {
    if (status >= 200 && status < 300) ++answers[0];
    else if (status == 408) ++answers[2];
    else if (status == 413) ++answers[3];
    else if (status == 503) ++answers[4];
    else if (status >= 400 && status < 500) ++answers[1];
    else ++answers[5];
  }
  template <class F>
  void spawn(F f) {
    threads.emplace_back([this, f = std::move(f)]() mutable {
      f();
      double mine = thread_cpu_seconds();
      double seen = cpu.load();
      while (!cpu.compare_exchange_weak(seen, seen + mine)) {
      }
    });
  }
  void join() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string phase = "baseline";
  int seconds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--phase")) phase = argv[i + 1];
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
  }

  web::App app;
  auto codec = std::make_shared<web::SessionCodec>(std::string(32, 'k'), web::CookieSettings{});
  app.set_session_codec(codec);
  // A signed-in session: its id names the sender, its user name the account.
  auto signed_in = [](web::Request& request) -> web::CheckResult {
    const std::string id = request.session.get_string("session_id");
    if (id.empty()) return web::Response::error_for_path(request.path, 401);
    return web::Proof{.sender = "session:" + id, .account = "account:" + request.session.get_string("username")};
  };
  auto size_of = [](web::Request& request) { return web::Response::text(std::to_string(request.body.size())); };
  const auto refused_login = [](web::Request& request) { return web::Response::error_for_path(request.path, 401); };
  app.route("GET", "/api/health",
            web::unguarded("the venue's probe", [](web::Request&) { return web::Response::text("ok"); }));
  app.route("POST", "/api/login", web::unguarded("signing in", refused_login), web::RouteOptions{.endpoint = "login"});
  app.route("POST", "/api/fallback/login", web::unguarded("signing in", refused_login),
            web::RouteOptions{.endpoint = "fallback_login"});
  app.route("POST", "/api/companion/join/requests",
            web::unguarded("a phone without a credential yet",
                           [](web::Request&) { return web::Response::text("{}", 201); }),
            web::RouteOptions{.endpoint = "join_request"});
  app.route("POST", "/api/judge_decision", web::guarded("login", signed_in, size_of),
            web::RouteOptions{.endpoint = "decision"});
  app.route("POST", "/api/secretary", web::guarded("login", signed_in, size_of),
            web::RouteOptions{.endpoint = "secretary"});
  app.route("POST", "/api/import", web::guarded("login", signed_in, size_of),
            web::RouteOptions{.endpoint = "import", .body_limit = 11 << 20});
  app.route("POST", "/api/photo", web::guarded("login", signed_in, size_of),
            web::RouteOptions{.endpoint = "photo", .body_limit = 10 << 20});
  web::RouteOptions upload{.endpoint = "upload", .body_limit = 1 << 20, .streamed_body = true};
  app.route("POST", "/api/upload",
            web::unguarded("an anonymous upload", [](web::Request&) { return web::Response::text("kept"); }), upload);

  web::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  web::Server server(app, options);
  web::SocketIo io(codec, web::SocketIoOptions{});
  server.mount("/socket.io/", io.transport());
  server.start();
  const auto port = server.port();

  auto cookie_of = [&](const std::string& id, const std::string& account) {
    web::Session session;
    session.set("session_id", id);
    session.set("username", account);
    return "session=" + codec->encode_value(session);
  };

  // The meet: four loops, every 100 ms each.
  Meet meet;
  std::atomic<bool> meet_stop{false};
  std::vector<std::thread> meet_threads;
  double meet_cpu = 0;
  std::mutex meet_cpu_mutex;
  struct Loop {
    std::string from;
    std::string method;
    std::string path;
    std::string body;
    std::string cookie;
    int expected;
  };
  const std::vector<Loop> loops{
      {"127.0.0.11", "GET", "/api/health", "", "", 200},
      {"127.0.0.12", "POST", "/api/judge_decision", "{\"decision\":\"good\"}", cookie_of("referee", "referee1"), 200},
      {"127.0.0.13", "POST", "/api/login", "{\"username\":\"x\",\"password\":\"y\"}", "", 401},
      {"127.0.0.14", "POST", "/api/secretary", std::string(2000, 'j'), cookie_of("secretary", "secretary"), 200},
  };
  for (const Loop& loop : loops) {
    meet_threads.emplace_back([&, loop] {
      while (!meet_stop) {
        const auto began = Clock::now();
        int status = 0;
        try {
          RawConnection connection("127.0.0.1", port, loop.from);
          std::string request = loop.method + " " + loop.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
          if (!loop.cookie.empty()) request += "Cookie: " + loop.cookie + "\r\n";
          if (loop.method == "POST") request += "Content-Length: " + std::to_string(loop.body.size()) + "\r\n";
          connection.send(request + "\r\n" + loop.body);
          std::string answer;
          connection.wait_closed(10s, &answer);
          status = status_of(answer);
        } catch (...) {
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        meet.add(ms, status == loop.expected, status);
        std::this_thread::sleep_until(began + 100ms);
      }
      std::lock_guard lock(meet_cpu_mutex);
      meet_cpu += thread_cpu_seconds();
    });
  }

  Attack attack;
  const double cpu_before = process_cpu_seconds();
  const auto started = Clock::now();
  const auto until = started + std::chrono::seconds(seconds);

  auto one_byte_chunks = [](const std::string& path, int count) {
    std::string out = "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < count; ++i) out += "1\r\na\r\n";
    return out + "0\r\n\r\n";
  };

  if (phase == "chunks") {
    attack.spawn([&] {
      for (int count : {11'000, 60'000}) {
        for (const char* path : {"/api/login", "/no/such/path", "/api/upload"}) {
          RawConnection connection("127.0.0.1", port, "127.0.1.1");
          connection.try_send(one_byte_chunks(path, count));
          std::string answer;
          connection.wait_closed(10s, &answer);
          attack.count(status_of(answer));
          std::printf("attack: %d one-byte chunks to %s: %d\n", count, path, status_of(answer));
        }
      }
    });
  } else if (phase == "declarations") {
    // 2 addresses x 1,024 connections, each a header declaring 64 KiB and no body: a third each to the
    // login, to no route and to an unknown polling session.
    const std::vector<std::string> targets{"/api/login", "/no/such/path",
                                           "/socket.io/?EIO=4&transport=polling&sid=nope"};
    for (int address = 0; address < 2; ++address) {
      attack.spawn([&, address, targets] {
        std::vector<std::unique_ptr<RawConnection>> held;
        const std::string from = "127.0.2." + std::to_string(address + 1);
        for (int i = 0; i < 1024 && !attack.stop; ++i) {
          try {
            held.push_back(std::make_unique<RawConnection>("127.0.0.1", port, from));
            held.back()->send("POST " + targets[i % 3] + " HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n");
          } catch (...) {
            attack.count(0);
          }
        }
        while (!attack.stop) std::this_thread::sleep_for(100ms);
      });
    }
  } else if (phase == "slow_imports") {
    // A judge administrator's 12 imports from 2 addresses, each declaring 10.7 MiB, at 17 KB/s each.
    for (int i = 0; i < 12; ++i) {
      attack.spawn([&, i] {
        const std::string cookie = cookie_of("judge-admin-" + std::to_string(i), "judgeadmin");
        while (!attack.stop) {
          try {
            RawConnection connection("127.0.0.1", port, "127.0.3." + std::to_string(i % 2 + 1));
            connection.send("POST /api/import HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
                            "\r\nContent-Length: 11219763\r\n\r\n");
            const std::string piece(1700, 'c');
            std::string answer;
            while (!attack.stop && answer.empty()) {
              if (!connection.try_send(piece)) break;
              answer = connection.read_for(100ms);
            }
            if (attack.stop) break;
            attack.count(status_of(answer));
            std::this_thread::sleep_for(200ms);  // a client that tries again, not at once
          } catch (...) {
            attack.count(0);
          }
        }
      });
    }
  } else if (phase == "refusal_flood") {
    // 64 anonymous senders refused from the header, reconnecting at once and sending at full speed.
    for (int i = 0; i < 64; ++i) {
      attack.spawn([&, i] {
        const std::string blast(64 * 1024, 'f');
        while (!attack.stop) {
          try {
            RawConnection connection("127.0.0.1", port, "127.0.4." + std::to_string(i + 1));
            connection.send("POST /api/judge_decision HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n");
            while (!attack.stop && connection.try_send(blast)) {
            }
            attack.count(401);
          } catch (...) {
          }
        }
      });
    }
  } else if (phase == "venue") {
    // The organiser's one address: eight 7.6 MB photos and an 8 MiB import at once, one session.
    const std::string cookie = cookie_of("organiser", "organiser");
    for (int i = 0; i < 9; ++i) {
      attack.spawn([&, i, cookie] {
        const std::size_t length = i < 8 ? 7'600'000 : 8 << 20;
        const std::string path = i < 8 ? "/api/photo" : "/api/import";
        RawConnection connection("127.0.0.1", port, "127.0.5.1");
        connection.send("POST " + path + " HTTP/1.1\r\nHost: x\r\nCookie: " + cookie +
                        "\r\nConnection: close\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
        // In flight together: the first half at once, the rest once every one has begun.
        std::string body(length, 'p');
        connection.try_send(std::string_view(body).substr(0, length / 2));
        std::this_thread::sleep_for(1s);
        connection.try_send(std::string_view(body).substr(length / 2));
        std::string answer;
        connection.wait_closed(30s, &answer);
        attack.count(status_of(answer));
        std::printf("attack: %s of %zu bytes: %s\n", path.c_str(), length,
                    answer.substr(0, answer.find("\r\n")).c_str());
      });
    }
  }

  // The venue's parties of the polling phase, each once a second from an
  // address of its own: the secretary's login, a referee's fallback login, a
  // phone's join request, and a display on long polling (its posts, and
  // whether it keeps its session).
  Tally secretary_login, fallback_login, join_request, display_posts;
  std::atomic<int> display_sessions_lost{0};
  std::vector<std::thread> venue_threads;
  if (phase == "polling_bodies") {
    struct Once {
      Tally* tally;
      std::string from;
      std::string path;
      std::string body;
      int expected;
    };
    for (const Once& once : {Once{&secretary_login, "127.0.0.21", "/api/login",
                                  R"({"username":"sihteeri1","password":"vaara-salasana"})", 401},
                             Once{&fallback_login, "127.0.0.22", "/api/fallback/login",
                                  R"({"username":"tuomari_paa","password":"vaara-salasana","mode":"judge"})", 401},
                             Once{&join_request, "127.0.0.23", "/api/companion/join/requests",
                                  R"({"competition_id":"kisa","device_id":"puhelin-0001","name":"Urheilija"})", 201}}) {
      venue_threads.emplace_back([&, once] {
        while (!meet_stop) {
          const auto began = Clock::now();
          const int status = exchange(port, once.from, post_of(once.path, once.body)).first;
          once.tally->add(std::chrono::duration<double, std::milli>(Clock::now() - began).count(),
                          status == once.expected, status);
          std::this_thread::sleep_until(began + 1s);
        }
      });
    }
    // The display: one long poll always waiting, a post a second beside it.
    auto display_sid = std::make_shared<std::string>(open_polling_session(port, "127.0.0.24"));
    auto sid_mutex = std::make_shared<std::mutex>();
    auto current_sid = [display_sid, sid_mutex] {
      std::lock_guard lock(*sid_mutex);
      return *display_sid;
    };
    venue_threads.emplace_back([&, display_sid, sid_mutex, current_sid] {
      while (!meet_stop) {
        const std::string sid = current_sid();
        const auto [status, body] =
            exchange(port, "127.0.0.24",
                     "GET /socket.io/?EIO=4&transport=polling&sid=" + sid +
                         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                     60s);
        if (meet_stop) break;
        // Packets are separated by 0x1e: a ping ("2") is answered with a pong.
        if (status == 200 && (body.starts_with("2") || body.find("\x1e" "2") != std::string::npos)) {
          exchange(port, "127.0.0.24",
                   post_of("/socket.io/?EIO=4&transport=polling&sid=" + sid, "3", "text/plain;charset=UTF-8"));
        }
        if (status != 200 || body == "1" || body.find("\x1e" "1") != std::string::npos) {
          ++display_sessions_lost;
          std::lock_guard lock(*sid_mutex);
          *display_sid = open_polling_session(port, "127.0.0.24");
        }
      }
    });
    venue_threads.emplace_back([&, current_sid] {
      while (!meet_stop) {
        const auto began = Clock::now();
        const int status = exchange(port, "127.0.0.24",
                                    post_of("/socket.io/?EIO=4&transport=polling&sid=" + current_sid(),
                                            "42[\"display_state\",{\"screen\":\"lava\"}]", "text/plain;charset=UTF-8"))
                               .first;
        display_posts.add(std::chrono::duration<double, std::milli>(Clock::now() - began).count(), status == 200,
                          status);
        std::this_thread::sleep_until(began + 1s);
      }
    });

    // 17 addresses, each with 2 polling sessions whose polls carry 512 KiB bodies.
    for (int address = 0; address < 17; ++address) {
      for (int session = 0; session < 2; ++session) {
        attack.spawn([&, address] {
          const std::string from = "127.0.6." + std::to_string(address + 1);
          const std::string body(512 * 1024, 'g');
          std::string sid;
          while (!attack.stop) {
            if (sid.empty()) sid = open_polling_session(port, from);
            if (sid.empty()) {
              std::this_thread::sleep_for(200ms);
              continue;
            }
            std::string answer;
            try {
              RawConnection connection("127.0.0.1", port, from);
              connection.send("GET /socket.io/?EIO=4&transport=polling&sid=" + sid +
                              " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n");
              if (connection.try_send(body)) attack.bytes_sent += static_cast<long>(body.size());
              while (!attack.stop && !connection.wait_closed(200ms, &answer)) {
              }
            } catch (...) {
            }
            const int status = status_of(answer);
            attack.count(status);
            const auto end_of_head = answer.find("\r\n\r\n");
            const std::string payload = end_of_head == std::string::npos ? "" : answer.substr(end_of_head + 4);
            if (status == 200 && (payload.starts_with("2") || payload.find("\x1e" "2") != std::string::npos)) {
              exchange(port, from, post_of("/socket.io/?EIO=4&transport=polling&sid=" + sid, "3", "text/plain"));
            } else if (status != 200) {
              if (payload.find("Session ID unknown") != std::string::npos) sid.clear();
              std::this_thread::sleep_for(100ms);  // a client that tries again, not at once
            }
          }
        });
      }
    }
  }

  std::this_thread::sleep_until(until);
  attack.join();
  const double attack_cpu = attack.cpu.load();
  meet_stop = true;
  for (auto& t : meet_threads) t.join();
  for (auto& t : venue_threads) t.join();
  const double total_cpu = process_cpu_seconds() - cpu_before;
  server.stop();

  std::vector<double> l = meet.latencies_ms;
  std::sort(l.begin(), l.end());
  auto at = [&](double q) { return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<std::size_t>(q * l.size()))]; };
  std::printf("phase %s, %d s: meet requests %zu, p50 %.1f ms, p99 %.1f ms, max %.1f ms, unexpected %d (503: %d), "
              "past 1 s %d\n",
              phase.c_str(), seconds, l.size(), at(0.5), at(0.99), l.empty() ? 0.0 : l.back(), meet.unexpected,
              meet.busy, meet.slow);
  std::printf("attack answers: 2xx %ld, 4xx %ld, 408 %ld, 413 %ld, 503 %ld, none %ld\n", attack.answers[0].load(),
              attack.answers[1].load(), attack.answers[2].load(), attack.answers[3].load(), attack.answers[4].load(),
              attack.answers[5].load());
  std::printf("server processor time: %.2f s (%.2f of a core)\n", total_cpu - attack_cpu - meet_cpu,
              (total_cpu - attack_cpu - meet_cpu) / seconds);
  if (phase == "polling_bodies") {
    for (auto [name, tally] : {std::pair{"the secretary's login (401 expected)", &secretary_login},
                               std::pair{"a referee's fallback login (401 expected)", &fallback_login},
                               std::pair{"a phone's join request (201 expected)", &join_request},
                               std::pair{"the display's posts (200 expected)", &display_posts}}) {
      std::printf("%s: %d asked, %d as expected, %d answered 503, max %.1f ms\n", name, tally->asked,
                  tally->expected, tally->busy, tally->max_ms);
    }
    std::printf("the display lost its session %d times; the attack sent %.1f MB\n", display_sessions_lost.load(),
                static_cast<double>(attack.bytes_sent.load()) / 1e6);
  }
  return 0;
}
