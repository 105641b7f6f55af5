#include "memory_html.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vekc {
namespace {

using vek_package::memory_profile::MemoryProfile;
using vek_package::memory_profile::MemoryRegion;
using vek_package::memory_profile::TileMemory;

// What the page shows comes from the model; none of it may end a script or add markup, and the
// page must not reach out of the file.
TEST(MemoryHtml, StaysSelfContainedWhateverTheNames) {
    MemoryProfile profile;
    profile.tiles.push_back(
        TileMemory{{MemoryRegion{std::nullopt, "home", "</script><script>alert(1)</script>", 0, 2,
                                 0x60000, 64}},
                   0,
                   0});
    const std::string page = memory_html(profile, {}, "<b>model</b>");
    EXPECT_THAT(page, testing::HasSubstr("<title>&lt;b&gt;model&lt;/b&gt; - memory map</title>"));
    EXPECT_THAT(page, testing::Not(testing::HasSubstr("</script><script>alert")));
    EXPECT_THAT(page, testing::HasSubstr(R"(<\/script><script>alert(1)<\/script>)"));
    for (const char* external : {"http:", "https:", "src=", "@import", "url("}) {
        EXPECT_THAT(page, testing::Not(testing::HasSubstr(external))) << external;
    }
}

}  // namespace
}  // namespace vekc
