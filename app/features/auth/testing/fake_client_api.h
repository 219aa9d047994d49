// A local stand-in of the service's client API on a loopback port, for the app's tests and (through
// tests/fake_client_api) for whole-process runs. It speaks the envelope ({"ret", "msg", "data"}),
// checks the client key and the session cookies, and serves: "login", "keepalive", "logout",
// "subscribe_link", "orders" (20 per page, keyset cursor), "advertisements" with their pictures,
// "product/listProducts", "product/purchase" and "product/purchaseResult" (POST, or GET only when
// POST is switched off with 405), and the subscription at the link it hands out.
//
// Every path can be scripted over this logic with `server().set/queue` (status, cookies, empty
// body, delay, hang); `server().clear(path)` gives the path back to the fake. Every request is
// recorded by the server. State changes are guarded, so tests may change the fake while the app
// talks to it.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/testing/test_http_server.h"

namespace app::features::auth::testing {

using ::base::testing::RecordedRequest;
using ::base::testing::TestHttpServer;
using ::base::testing::TestReply;

struct FakeAccount {
  std::string email;
  std::string password;
  std::string userId;
  std::string regDate = "2024-03-01T08:00:00Z";
  long long planActivated = 1718000000;  // seconds since the epoch
};

struct FakeOrder {
  long long id;
  std::string name;
  std::string price;
  std::string status;
  long long createTime;
};

struct FakeAdvertisement {
  std::string id;
  std::string title;
  std::string intro;
  std::string imageName;  // served at "/ads/<imageName>"
  std::string imageBytes;
  long long updatedAt = 0;
};

class FakeClientApi {
 public:
  static constexpr const char* kBasePath = "/user/api/v1/";
  static constexpr const char* kClientKey = "FakeClientKey0123456789abcdefABC";

  FakeClientApi() {
    route("login", [this](const RecordedRequest& r) { return login(r); });
    route("keepalive", [this](const RecordedRequest& r) { return keepAlive(r); });
    route("logout", [this](const RecordedRequest& r) { return logout(r); });
    route("subscribe_link", [this](const RecordedRequest& r) { return subscribeLink(r); });
    route("orders", [this](const RecordedRequest& r) { return orders(r); });
    route("advertisements", [this](const RecordedRequest& r) { return advertisements(r); });
    route("product/listProducts", [this](const RecordedRequest& r) { return listProducts(r); });
    route("product/purchase", [this](const RecordedRequest& r) { return purchase(r); });
    route("product/purchaseResult", [this](const RecordedRequest& r) { return purchaseResult(r); });
  }

  TestHttpServer& server() { return server_; }
  const TestHttpServer& server() const { return server_; }
  // The next answers of an API call ("keepalive"), one request each, before the fake's own logic
  // answers again (unlike `server().queue`, whose last reply stays).
  void replyOnce(const std::string& call, std::vector<TestReply> replies) {
    std::lock_guard lock(mutex_);
    for (auto& r : replies) once_[call].push_back(std::move(r));
  }
  std::string apiUrl() const { return server_.url(kBasePath); }
  // The path of an API call as the server records it ("login" -> "/user/api/v1/login").
  static std::string path(const std::string& call) { return kBasePath + call; }

  // The client key the fake accepts (the app's own build setting in whole-process runs).
  void setClientKey(std::string key) {
    std::lock_guard lock(mutex_);
    clientKey_ = std::move(key);
  }
  void addAccount(FakeAccount account) {
    std::lock_guard lock(mutex_);
    accounts_[account.email] = std::move(account);
  }
  // Versions the server refuses with "client.unsupportrequest".
  void rejectVersion(std::string version) {
    std::lock_guard lock(mutex_);
    rejectedVersions_.insert(std::move(version));
  }
  // The link "subscribe_link" hands out: "relative" ("/sub/<token>"), "absolute" (on this
  // server) or a fixed text.
  void setSubscribeLinkForm(std::string form) {
    std::lock_guard lock(mutex_);
    linkForm_ = std::move(form);
  }
  // The body served at the subscription links from now on (those handed out before too).
  void setSubscription(std::string body) {
    std::lock_guard lock(mutex_);
    subscription_ = std::move(body);
  }
  // Ends every session on the server's side: the next call with its cookie is refused.
  void expireSessions(std::string code = "client.sessionExpired") {
    std::lock_guard lock(mutex_);
    sessions_.clear();
    expiredCode_ = std::move(code);
  }
  bool hasSession() const {
    std::lock_guard lock(mutex_);
    return !sessions_.empty();
  }
  void setOrders(std::vector<FakeOrder> orders) {
    std::lock_guard lock(mutex_);
    orders_ = std::move(orders);
  }
  void setAdvertisements(std::vector<FakeAdvertisement> ads) {
    std::lock_guard lock(mutex_);
    ads_ = std::move(ads);
    for (auto& ad : ads_) {
      std::string bytes = ad.imageBytes;
      server_.handle("/ads/" + ad.imageName, [bytes](const RecordedRequest&) {
        return TestReply{200, {{"Content-Type", "image/png"}}, bytes};
      });
    }
  }
  std::string imageUrl(const std::string& name) const { return server_.url("/ads/" + name); }
  // Number of status queries that still answer "payment required" after a purchase.
  void setPendingPolls(int polls) {
    std::lock_guard lock(mutex_);
    pendingPolls_ = polls;
  }
  // Makes POST "product/purchaseResult" answer 405, so the client must ask with GET.
  void refusePostForPurchaseResult(bool refuse = true) {
    std::lock_guard lock(mutex_);
    refusePostResult_ = refuse;
  }
  // A payment type whose purchase needs a payment page, and the one that is settled at once
  // (paid from the account's balance). Every type but the balance needs a payment.
  static constexpr const char* kPaidType = "alipay";
  static constexpr const char* kFreeType = "balance";

 private:
  void route(const std::string& call, TestHttpServer::Handler handler) {
    server_.handle(path(call),
                   [this, call, handler = std::move(handler)](const RecordedRequest& r) {
                     {
                       std::lock_guard lock(mutex_);
                       auto it = once_.find(call);
                       if (it != once_.end() && !it->second.empty()) {
                         TestReply reply = it->second.front();
                         it->second.pop_front();
                         return reply;
                       }
                     }
                     return handler(r);
                   });
  }

  static TestReply json(const nlohmann::json& body, int status = 200,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return TestReply{status, std::move(headers), body.dump()};
  }
  static TestReply ok(nlohmann::json data,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return json({{"ret", 1}, {"msg", "ok"}, {"data", std::move(data)}}, 200, std::move(headers));
  }
  static TestReply refused(const std::string& code, int status = 200) {
    return json({{"ret", 0}, {"msg", code}}, status);
  }
  static nlohmann::json body(const RecordedRequest& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
  }
  static std::string queryValue(const std::string& target, const std::string& key) {
    auto q = target.find('?');
    if (q == std::string::npos) return {};
    std::string query = target.substr(q + 1);
    std::size_t at = 0;
    while (at <= query.size()) {
      auto end = query.find('&', at);
      if (end == std::string::npos) end = query.size();
      std::string pair = query.substr(at, end - at);
      if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
      at = end + 1;
    }
    return {};
  }

  // Whether the client key is right; the session of the request's cookie, when there is one.
  bool keyOk(const RecordedRequest& r) const { return r.header("X-Client-Token") == clientKey_; }
  std::optional<std::string> sessionOf(const RecordedRequest& r) const {
    auto cookie = r.header("Cookie").value_or("");
    for (auto& [sid, email] : sessions_) {
      if (cookie.find("api_sid=" + sid) != std::string::npos) return email;
    }
    return std::nullopt;
  }

  TestReply login(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    if (!keyOk(r)) return refused("client.unauthorizedClient");
    auto b = body(r);
    if (rejectedVersions_.count(b.value("version", ""))) return refused("client.unsupportrequest");
    auto it = accounts_.find(b.value("email", ""));
    if (it == accounts_.end() || it->second.password != b.value("password", "")) {
      return refused("client.invalidCredentials");
    }
    auto& a = it->second;
    std::string sid = "s" + std::to_string(++nextSession_) + "x" + a.userId;
    sessions_[sid] = a.email;
    return ok({{"user_id", a.userId},
               {"email", a.email},
               {"reg_date", a.regDate},
               {"tabp_activated_update_time", a.planActivated},
               {"invite_url", "https://invite.example/r/" + a.userId}},
              {{"Set-Cookie", "api_sid=" + sid + "; Path=/; HttpOnly"},
               {"Set-Cookie", "lang=en; Path=/"},
               {"Set-Cookie", "api_uid=" + a.userId + "; Path=/"}});
  }

  TestReply keepAlive(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    if (!keyOk(r)) return refused("client.unauthorizedClient");
    auto email = sessionOf(r);
    if (!email) return json({{"msg", expiredCode_}}, 401);
    return ok({{"tabp_activated_update_time", accounts_[*email].planActivated}});
  }

  TestReply logout(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    auto cookie = r.header("Cookie").value_or("");
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      it = cookie.find("api_sid=" + it->first) != std::string::npos ? sessions_.erase(it) : ++it;
    }
    return ok(nlohmann::json::object());
  }

  TestReply subscribeLink(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    if (!keyOk(r)) return refused("client.unauthorizedClient");
    auto email = sessionOf(r);
    if (!email) return refused(expiredCode_);
    std::string token = "tok" + accounts_[*email].userId;
    // The link as handed out and the path the client asks for once it appended its core type.
    // What the link serves is the subscription as it is when it is fetched.
    auto serve = [this](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return TestReply{200, {{"Content-Type", "application/json"}}, subscription_};
    };
    server_.handle(std::string(kBasePath) + "sub/" + token + "/singbox", serve);
    server_.handle("/sub/" + token + "/singbox", serve);
    std::string link = linkForm_ == "relative"   ? "/sub/" + token
                       : linkForm_ == "absolute" ? server_.url("/sub/" + token)
                                                 : linkForm_;
    return ok({{"subscribe_url", link}});
  }

  TestReply orders(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    if (!keyOk(r)) return refused("client.unauthorizedClient");
    if (!sessionOf(r)) return refused(expiredCode_, 401);
    auto b = body(r);
    std::size_t limit = b.value("limit", 20);
    std::size_t start = 0;
    if (b.contains("last_id")) {
      long long lastId = b["last_id"].get<long long>();
      for (std::size_t i = 0; i < orders_.size(); ++i) {
        if (orders_[i].id == lastId) start = i + 1;
      }
    }
    nlohmann::json list = nlohmann::json::array();
    std::size_t end = std::min(orders_.size(), start + limit);
    for (std::size_t i = start; i < end; ++i) {
      auto& o = orders_[i];
      list.push_back({{"order_id", o.id},
                      {"order_name", o.name},
                      {"price", o.price},
                      {"status", o.status},
                      {"create_time", o.createTime},
                      {"update_time", o.createTime + 60}});
    }
    nlohmann::json data = {{"orders", list}, {"has_more", end < orders_.size()}};
    if (end < orders_.size() && end > start) {
      data["next_cursor"] = {{"last_create_time", orders_[end - 1].createTime},
                             {"last_id", orders_[end - 1].id}};
    }
    return ok(data);
  }

  TestReply advertisements(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    if (!keyOk(r)) return refused("client.unauthorizedClient");
    nlohmann::json list = nlohmann::json::array();
    for (auto& ad : ads_) {
      list.push_back({{"id", ad.id},
                      {"title", ad.title},
                      {"intro", ad.intro},
                      {"image", server_.url("/ads/" + ad.imageName)},
                      {"updated_at", ad.updatedAt}});
    }
    return ok({{"advertisements", list}});
  }

  TestReply listProducts(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    if (!keyOk(r)) return refused("client.unauthorizedClient");
    if (!sessionOf(r)) return refused(expiredCode_, 403);
    nlohmann::json products =
        nlohmann::json::array({{{"id", 1},
                                {"type", "plan"},
                                {"name", "Monthly"},
                                {"display_price_label", "¥15.00"},
                                {"content", {{"time", 30}, {"class", 1}, {"speed_limit", 0}}},
                                {"status", 1}},
                               {{"id", 2},
                                {"type", "plan"},
                                {"name", "Yearly"},
                                {"display_price_label", "¥150.00"},
                                {"content", {{"time", 365}, {"class", 2}, {"speed_limit", 100}}},
                                {"status", "1"}},
                               {{"id", 3}, {"type", "plan"}, {"name", "Retired"}, {"status", 0}}});
    return ok(
        {{"products", products},
         {"payment_methods",
          {{{"type", "balance"}, {"name", "Balance"}}, {{"type", kPaidType}, {"name", "Alipay"}}}},
         {"pricing", {{"notice", "Prices include tax."}}}});
  }

  TestReply purchase(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    if (!keyOk(r)) return refused("client.unauthorizedClient");
    if (!sessionOf(r)) return refused(expiredCode_, 403);
    auto b = body(r);
    std::string order = std::to_string(1000 + ++nextInvoice_);
    std::string invoice = "inv" + order;
    bool paid = b.value("payment_type", "") != kFreeType;
    invoices_[invoice] = paid ? pendingPolls_ : 0;
    nlohmann::json data = {
        {"order_id", order}, {"invoice_id", invoice}, {"payment_required", paid}};
    if (paid) data["payment_url"] = server_.url("/pay/" + invoice);
    return ok(data);
  }

  TestReply purchaseResult(const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    if (!keyOk(r)) return refused("client.unauthorizedClient");
    if (r.method == "POST" && refusePostResult_) return json({{"msg", "method not allowed"}}, 405);
    if (!sessionOf(r)) return refused(expiredCode_, 403);
    std::string invoice =
        r.method == "GET" ? queryValue(r.target, "invoice_id") : body(r).value("invoice_id", "");
    auto it = invoices_.find(invoice);
    if (it == invoices_.end()) return refused("product.invoiceNotFound");
    bool pending = it->second > 0;
    if (pending) --it->second;
    return ok({{"payment_required", pending},
               {"invoice_status_text", pending ? "waiting for payment" : "paid"}});
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<TestReply>> once_;
  std::string clientKey_ = kClientKey;
  std::map<std::string, FakeAccount> accounts_;
  std::map<std::string, std::string> sessions_;  // session id -> e-mail
  std::set<std::string> rejectedVersions_;
  std::string linkForm_ = "relative";
  std::string subscription_ = R"({"outbounds":[{"type":"direct","tag":"direct"}]})";
  std::string expiredCode_ = "client.sessionExpired";
  std::vector<FakeOrder> orders_;
  std::vector<FakeAdvertisement> ads_;
  std::map<std::string, int> invoices_;  // invoice id -> status queries still pending
  int pendingPolls_ = 0;
  bool refusePostResult_ = false;
  int nextSession_ = 0;
  int nextInvoice_ = 0;
  // Last: its connection threads, which run the handlers above, end before anything else goes.
  TestHttpServer server_;
};

}  // namespace app::features::auth::testing
