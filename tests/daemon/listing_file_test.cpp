// The server's list kept on disk between daemon runs: read back only whole and only by the
// server, token and host it was taken with.
#include "daemon/listing_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "listing_ids.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/timefmt.h"

namespace kavel::daemon {
namespace {

// The title holds a quote, a newline and a non-ASCII letter, so a save must encode them in a way
// that reads back unchanged. UpdatedAt is a given number of seconds after the zero Time.
api::Session listed(std::string id, std::string host, int second) {
  api::Session s;
  s.ID = std::move(id);
  s.Host = std::move(host);
  s.Agent = "claude";
  s.Title = "quote \" and line\nfeed, caf\u00e9";
  s.ProjectID = "app";
  s.UpdatedAt = Time{} + std::chrono::seconds(second);
  return s;
}

using testing::ids;

class ListingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Four sessions, newest first, under the cursor "epoch-42". Only "c" is on the owner's host
    // "here".
    listing_.apply({"epoch-42", true,
                    {listed("d", "there", 40), listed("c", "here", 30), listed("b", "there", 20),
                     listed("a", "elsewhere", 10)},
                    {}});
  }
  std::string path() const { return paths::join(tmp_.path(), "state/server-listing.json"); }

  fs::TempDir tmp_;
  // The server, token and host a saved list is tied to. A load must give the same three to get the
  // list back.
  const ListingOwner owner_{"https://kavel.example", "secret-token-123", "here"};
  KeptListing listing_;
};

TEST_F(ListingFileTest, ListOfOtherHostsComesBackWithItsCursor) {
  ASSERT_TRUE(saveListing(path(), owner_, listing_));
  auto back = loadListing(path(), owner_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cursor(), "epoch-42");
  // Session c is on host "here" and is left out, so the others come back in saved order.
  EXPECT_EQ(ids(*back), (std::vector<std::string>{"d", "b", "a"})) << "this host's own left out";
  EXPECT_EQ(back->sessions()[0].Title, listing_.sessions()[0].Title);
  EXPECT_EQ(back->sessions()[0].UpdatedAt, listing_.sessions()[0].UpdatedAt);

  auto text = fs::readFile(path());
  ASSERT_TRUE(text);
  // The literal token must not appear anywhere in the file.
  EXPECT_EQ(text->find(owner_.token), std::string::npos) << "the token is kept as a digest only";
  struct stat st{};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ListingFileTest, AListTakenForAnotherServerTokenOrHostIsNotUsed) {
  ASSERT_TRUE(saveListing(path(), owner_, listing_));
  // Each row changes exactly one of server, token and host, and each must make loading fail.
  const ListingOwner others[] = {
      {"https://other.example", owner_.token, owner_.host},
      {owner_.server, "another-token", owner_.host},
      {owner_.server, owner_.token, "there"},
  };
  for (const auto& other : others) {
    EXPECT_FALSE(loadListing(path(), other)) << other.server << " " << other.host;
  }
}

TEST_F(ListingFileTest, MissingDamagedOrCursorlessFilesAreNotUsed) {
  EXPECT_FALSE(loadListing(path(), owner_)) << "missing";
  ASSERT_TRUE(saveListing(path(), owner_, listing_));
  const std::string whole = *fs::readFile(path());
  const size_t eol = whole.find('\n');
  // The file is a header line followed by the list, as the "no owner" row's two lines show.
  // Cutting either part short, dropping the owner, bad JSON or an empty file must each make
  // loading fail.
  const std::string cases[] = {
      whole.substr(0, whole.size() - 10),  // cut short in the list
      whole.substr(0, eol),                // the first line only
      "{\"version\":1}\n[]\n",             // no owner
      "not json\n[]\n",
      "",
  };
  for (const auto& text : cases) {
    ASSERT_TRUE(fs::writeFile(path(), text, 0600));
    EXPECT_FALSE(loadListing(path(), owner_)) << text.substr(0, 80);
  }

  KeptListing cursorless;
  // The save itself succeeds, but a list with an empty cursor is refused when loading.
  cursorless.apply({"", true, {listed("x", "there", 1)}, {}});
  ASSERT_TRUE(saveListing(path(), owner_, cursorless));
  EXPECT_FALSE(loadListing(path(), owner_)) << "a list without a cursor cannot be asked on from";
}

}  // namespace
}  // namespace kavel::daemon
