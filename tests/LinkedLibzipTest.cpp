// The suite is only a proof for the libzip the build was configured with if
// that is the libzip the tests and the library load at run time.
#include <string>

#include <gtest/gtest.h>
#include <zip.h>

#if defined(__linux__)
#include <link.h>

#include <filesystem>
#include <vector>
#endif

TEST(LinkedLibzip, IsTheReleaseTheBuildWasConfiguredWith) {
    EXPECT_STREQ(zip_libzip_version(), ZIPKIT_CONFIGURED_LIBZIP_VERSION);
}

#if defined(__linux__)
// A library linked against one libzip and tests against another would load
// both (their sonames differ between releases).
TEST(LinkedLibzip, OneLibzipIsLoadedFromTheConfiguredFolder) {
    std::vector<std::string> loaded;
    dl_iterate_phdr(
        [](dl_phdr_info* object, size_t, void* names) {
            const std::filesystem::path path = object->dlpi_name;
            if (path.filename().string().rfind("libzip.so", 0) == 0) {
                static_cast<std::vector<std::string>*>(names)->push_back(path.string());
            }
            return 0;
        },
        &loaded);
    ASSERT_EQ(loaded.size(), 1u) << "libzip objects loaded: " << ::testing::PrintToString(loaded);
    EXPECT_EQ(std::filesystem::canonical(loaded[0]).parent_path(),
              std::filesystem::canonical(ZIPKIT_CONFIGURED_LIBZIP_LIBDIR));
}
#endif
