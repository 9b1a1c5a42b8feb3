// The reset's local-file step against the real file calls, in a scratch folder.
#include <windows.h>

#include <gtest/gtest.h>

#include "reset/reset.h"
#include "unit/win/scratch_folder.h"

namespace fr {
namespace {

using ResetWin = ScratchFolderTest;

TEST_F(ResetWin, RemoveLocalDataRemovesWhatIsThereAndSkipsWhatIsNot) {
  make_file(dir + u"\\corvantix.db-shm");
  make_file(dir + u"\\premium_session_v1.json");
  make_file(dir + u"\\other.txt");

  EXPECT_EQ(remove_local_data(api, dir), std::nullopt);

  EXPECT_FALSE(exists(dir + u"\\corvantix.db-shm"));
  EXPECT_FALSE(exists(dir + u"\\premium_session_v1.json"));
  EXPECT_TRUE(exists(dir + u"\\other.txt"));
  EXPECT_EQ(remove_local_data(api, dir + u"\\absent-app-dir"), std::nullopt);
}

}  // namespace
}  // namespace fr
