// The fake of the service's client API as a program of its own, for whole-process runs of the app
// (the app pointed at it through VEXLANE_ENDPOINTS). It listens on a free loopback port, prints
// "api_url=<address>" and "web_host=<address>" on its first lines, and serves until its standard
// input closes or it is told to stop.
//
//   vexlane-fake-service [--config <file>]
//
// The configuration file (JSON) holds "accounts" ([{"email", "password", "user_id"}]), "orders"
// ([{"id", "name", "price", "status", "create_time"}]), "advertisements" ([{"id", "title",
// "intro", "image", "bytes", "updated_at"}]), "subscription" (the text served at the link the
// fake hands out), "link_form", "pending_polls", "reject_versions" and "client_key" (the key it
// accepts, its own test key when absent).
//
// Control paths, for the test driving the app:
//   POST /_fake/reply   {"call": "keepalive", "status": 401, "body": "...", "headers": [[k, v]],
//                        "delay_ms": 0, "hang": false}   the next answer of that call
//   POST /_fake/expire  {"code": "client.sessionExpired"}  ends every session on the server
//   POST /_fake/subscription {"body": "..."}              the text served at the link from now
//   GET  /_fake/requests                                   every request so far, as JSON
//   POST /_fake/stop                                       ends the program
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/features/auth/testing/fake_client_api.h"

namespace {

using app::features::auth::testing::FakeAdvertisement;
using app::features::auth::testing::FakeClientApi;
using app::features::auth::testing::FakeOrder;
using ::base::testing::RecordedRequest;
using ::base::testing::TestReply;
using nlohmann::json;

TestReply jsonReply(const json& body, int status = 200) {
  return TestReply{status, {{"Content-Type", "application/json"}}, body.dump()};
}

json parseBody(const RecordedRequest& r) {
  auto j = json::parse(r.body, nullptr, false);
  return j.is_discarded() ? json::object() : j;
}

void configure(FakeClientApi& fake, const json& config) {
  for (auto& a : config.value("accounts", json::array())) {
    fake.addAccount({a.value("email", ""), a.value("password", ""), a.value("user_id", "1")});
  }
  std::vector<FakeOrder> orders;
  for (auto& o : config.value("orders", json::array())) {
    orders.push_back({o.value("id", 0LL), o.value("name", ""), o.value("price", "0"),
                      o.value("status", ""), o.value("create_time", 0LL)});
  }
  fake.setOrders(orders);
  std::vector<FakeAdvertisement> ads;
  for (auto& a : config.value("advertisements", json::array())) {
    ads.push_back({a.value("id", ""), a.value("title", ""), a.value("intro", ""),
                   a.value("image", ""), a.value("bytes", ""), a.value("updated_at", 0LL)});
  }
  fake.setAdvertisements(ads);
  if (config.contains("client_key")) fake.setClientKey(config["client_key"]);
  if (config.contains("subscription")) fake.setSubscription(config["subscription"]);
  if (config.contains("link_form")) fake.setSubscribeLinkForm(config["link_form"]);
  if (config.contains("pending_polls")) fake.setPendingPolls(config["pending_polls"]);
  for (auto& v : config.value("reject_versions", json::array())) fake.rejectVersion(v);
}

}  // namespace

int main(int argc, char** argv) {
  json config = json::object();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      std::stringstream text;
      text << in.rdbuf();
      config = json::parse(text.str(), nullptr, false);
      if (config.is_discarded() || !config.is_object()) {
        std::cerr << "vexlane-fake-service: the configuration is no JSON object\n";
        return 2;
      }
    } else {
      std::cerr << "usage: vexlane-fake-service [--config <file>]\n";
      return 2;
    }
  }

  FakeClientApi fake;
  configure(fake, config);
  std::atomic<bool> stop{false};
  auto& server = fake.server();
  server.handle("/_fake/reply", [&](const RecordedRequest& r) {
    auto b = parseBody(r);
    TestReply reply{b.value("status", 200), {}, b.value("body", "")};
    for (auto& h : b.value("headers", json::array())) {
      if (h.is_array() && h.size() == 2) reply.headers.emplace_back(h[0], h[1]);
    }
    reply.delay = std::chrono::milliseconds(b.value("delay_ms", 0));
    reply.hang = b.value("hang", false);
    fake.replyOnce(b.value("call", ""), {reply});
    return jsonReply({{"ok", true}});
  });
  server.handle("/_fake/expire", [&](const RecordedRequest& r) {
    fake.expireSessions(parseBody(r).value("code", "client.sessionExpired"));
    return jsonReply({{"ok", true}});
  });
  server.handle("/_fake/subscription", [&](const RecordedRequest& r) {
    fake.setSubscription(parseBody(r).value("body", ""));
    return jsonReply({{"ok", true}});
  });
  server.handle("/_fake/requests", [&](const RecordedRequest&) {
    json list = json::array();
    for (auto& r : server.requests()) {
      if (r.path.rfind("/_fake/", 0) == 0) continue;
      json headers = json::array();
      for (auto& [k, v] : r.headers) headers.push_back({k, v});
      list.push_back(
          {{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}});
    }
    return jsonReply(list);
  });
  server.handle("/_fake/stop", [&](const RecordedRequest&) {
    stop = true;
    return jsonReply({{"ok", true}});
  });

  std::cout << "api_url=" << fake.apiUrl() << "\n"
            << "web_host=" << server.url("") << std::endl;
  // Standard input closing (the test ended) stops the fake too.
  std::thread watch([&] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    stop = true;
  });
  watch.detach();
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}
