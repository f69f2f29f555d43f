#include <gtest/gtest.h>

namespace pupilo {
int student_library_placeholder();
}

TEST(Student, LibraryLinks) { EXPECT_EQ(pupilo::student_library_placeholder(), 0); }
