// The account as the start-up puts it together: the quit path's seam before and after the
// session exists, and the connection that a session ended by the server aborts, read from the
// container when it happens (none there: nothing to abort).
#include "app/features/auth/notifier/account_session.h"

#include <gtest/gtest.h>

#include "app/features/auth/testing/session_fixture.h"
#include "toolkit/state/container.h"

namespace app::features::auth {
namespace {

using testing::awaitFuture;

class AccountSessionTest : public ::testing::Test, public testing::SessionFixture {};

TEST_F(AccountSessionTest, TheQuitSeamSignsOutOnceTheSessionExists) {
  AccountAppClose close;
  awaitFuture(close.handleAppClose());  // during start-up: nothing to end
  auto& s = makeSession();
  close.attach(&s);
  awaitFuture(s.auth().login("ann@example.test", "pw-ann"));
  ASSERT_TRUE(s.auth().state().signedIn());
  awaitFuture(close.handleAppClose());
  EXPECT_FALSE(s.auth().state().signedIn());
  EXPECT_EQ(requestCount("logout"), 1u);
  EXPECT_FALSE(fake.hasSession());
}

TEST_F(AccountSessionTest, ASessionTheServerEndsAbortsTheProvidedConnection) {
  auto recording = std::make_shared<testing::RecordingConnection>();
  struct Case {
    bool provided;
    int aborts;
  };
  for (const Case c : {Case{false, 0}, Case{true, 1}}) {
    std::vector<tk::state::Override> overrides;
    if (c.provided) {
      overrides.push_back(sessionConnectionProvider.overrideWithValue(
          std::shared_ptr<SessionConnection>(recording)));
    }
    tk::state::Container container(std::move(overrides));
    ProvidedSessionConnection connection(container);
    recording->aborts = 0;
    awaitFuture(connection.abortConnection());
    EXPECT_EQ(recording->aborts, c.aborts) << c.provided;
  }
}

}  // namespace
}  // namespace app::features::auth
