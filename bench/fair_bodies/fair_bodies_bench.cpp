// The meet's requests beside parties that fill the server's body bounds, in
// one process: the web server with a small meet of its own (a referee's
// signed-in decisions, a login from another address, a secretary's JSON and
// the health check), each every 100 ms, while one phase's attack runs.
// Prints the meet's p50/p99/max, its answers that were not 2xx/401 as
// expected (503s counted apart), the attack's answers and the server's
// processor time (the process's less the attack's own threads).
//
//   fair_bodies_bench --phase NAME [--seconds S]
// Phases: baseline, chunks, declarations, slow_imports, refusal_flood, venue.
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

struct Attack {
  std::atomic<bool> stop{false};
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
  auto signed_in = [](web::Request& request) -> std::optional<web::Response> {
    if (request.session.get_string(web::kSessionIdKey).empty()) return web::Response::error_for_path(request.path, 401);
    return std::nullopt;
  };
  auto size_of = [](web::Request& request) { return web::Response::text(std::to_string(request.body.size())); };
  app.route("GET", "/api/health", [](web::Request&) { return web::Response::text("ok"); });
  app.route("POST", "/api/login", [](web::Request&) { return web::Response::error_for_path("/api/login", 401); },
            web::RouteOptions{.endpoint = "login"});
  app.route("POST", "/api/judge_decision", size_of,
            web::RouteOptions{.endpoint = "decision", .admission = signed_in});
  app.route("POST", "/api/secretary", size_of, web::RouteOptions{.endpoint = "secretary", .admission = signed_in});
  app.route("POST", "/api/import", size_of,
            web::RouteOptions{.endpoint = "import", .body_limit = 11 << 20, .admission = signed_in});
  app.route("POST", "/api/photo", size_of,
            web::RouteOptions{.endpoint = "photo", .body_limit = 10 << 20, .admission = signed_in});
  web::RouteOptions upload{.endpoint = "upload", .body_limit = 1 << 20, .streamed_body = true};
  app.route("POST", "/api/upload", [](web::Request&) { return web::Response::text("kept"); }, upload);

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
    session.set(web::kSessionIdKey, id);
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

  std::this_thread::sleep_until(until);
  attack.join();
  const double attack_cpu = attack.cpu.load();
  meet_stop = true;
  for (auto& t : meet_threads) t.join();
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
  return 0;
}
