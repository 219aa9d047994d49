#include "tarnwick-core/hcommon/curl_library.h"

#include <gtest/gtest.h>

namespace tarnwick::hcommon {
namespace {

TEST(CurlLibrary, LoadsOnceWithEveryFunction) {
  auto first = Curl();
  ASSERT_TRUE(first) << first.error().message;
  const CurlFunctions& f = **first;
  for (const void* fn :
       {reinterpret_cast<const void*>(f.global_init), reinterpret_cast<const void*>(f.easy_init),
        reinterpret_cast<const void*>(f.easy_cleanup), reinterpret_cast<const void*>(f.easy_setopt),
        reinterpret_cast<const void*>(f.easy_perform),
        reinterpret_cast<const void*>(f.easy_getinfo),
        reinterpret_cast<const void*>(f.easy_strerror)}) {
    EXPECT_NE(fn, nullptr);
  }
  EXPECT_STREQ(f.easy_strerror(CURLE_OK), "No error");
  auto again = Curl();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
}

TEST(CurlLibrary, NamesWhatItCannotLoad) {
  const std::pair<const char*, const char*> cases[] = {
      {"libvex-no-such-curl.so.4", "cannot load libvex-no-such-curl.so.4: "},
      // A library that is there but is not libcurl.
      {"libz.so.1", "cannot load libz.so.1: it has no curl_global_init"},
  };
  for (const auto& [soname, want] : cases) {
    auto loaded = LoadCurlFunctions(soname);
    ASSERT_FALSE(loaded) << soname;
    EXPECT_EQ(loaded.error().message.rfind(want, 0), 0u) << loaded.error().message;
  }
}

}  // namespace
}  // namespace tarnwick::hcommon
