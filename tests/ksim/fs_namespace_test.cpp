/*
 * ksim's namespace: directories, regular files, links and nodes, the
 * module parameter files, and the old series' path lookup.
 */
#include "dev_test_util.h"

#include <linux/namei.h>
#include <linux/stat.h>

#include <string.h>

namespace
{

// Folds both outcomes of ksim_readdir into one string, so a single EXPECT_EQ covers them: the
// names, each ended by a newline, or "error " and the negative code. A directory that can't be
// listed then fails a comparison with its error in the message.
std::string dir_of(const char *path)
{
	char buf[1024];
	int n = ksim_readdir(path, buf, sizeof(buf));
	return n < 0 ? "error " + std::to_string(n) : std::string(buf);
}

TEST_F(DevTest, TreeOperationsAnswerLikeAFileSystem)
{
	ASSERT_EQ(0, ksim_mkdir("/t", 0755));
	EXPECT_EQ(-EEXIST, ksim_mkdir("/t", 0755));
	EXPECT_EQ(-ENOENT, ksim_mkdir("/t/a/b", 0755));
	// Unlike ksim_mkdir, this creates the missing parent /t/a as well, and repeating it on an
	// existing path is a success, not -EEXIST.
	ASSERT_EQ(0, ksim_mkdir_p("/t/a/b", 0755));
	ASSERT_EQ(0, ksim_mkdir_p("/t/a/b", 0755));
	ASSERT_EQ(0, ksim_mknod("/t/a/f", KSIM_S_IFREG | 0644, 0));
	EXPECT_EQ(-ENOTDIR, ksim_mkdir("/t/a/f/x", 0755));
	// A relative target counts from the directory the link is in, so /t/rel leads to /t/a/b.
	ASSERT_EQ(0, ksim_symlink("a/b", "/t/rel"));
	// Lookup goes /t/rel to /t/a/b, then .. to /t/a, then f to /t/a/f. Cancelling "rel/.." as text
	// would give /t/f, which doesn't exist.
	ASSERT_EQ(0, ksim_symlink("/t/rel/../f", "/t/abs"));
	// Targets aren't checked at creation: loop2 doesn't exist yet here. The next link closes the
	// circle that has to end in -ELOOP.
	ASSERT_EQ(0, ksim_symlink("/t/loop2", "/t/loop1"));
	ASSERT_EQ(0, ksim_symlink("/t/loop1", "/t/loop2"));

	struct ksim_stat st;
	ASSERT_EQ(0, ksim_stat("/t/rel", &st));
	EXPECT_EQ((unsigned)KSIM_S_IFDIR, st.mode & KSIM_S_IFMT);
	ASSERT_EQ(0, ksim_lstat("/t/rel", &st));
	EXPECT_EQ((unsigned)KSIM_S_IFLNK, st.mode & KSIM_S_IFMT);
	ASSERT_EQ(0, ksim_stat("/t/abs", &st)); /* .. after a link goes up from where it led */
	EXPECT_EQ((unsigned)KSIM_S_IFREG, st.mode & KSIM_S_IFMT);
	EXPECT_EQ(-ELOOP, ksim_stat("/t/loop1", &st));
	EXPECT_EQ(-ENOENT, ksim_stat("/t/none", &st));
	EXPECT_EQ(-ENOTDIR, ksim_stat("/t/a/f/x", &st));
	char target[32] = {};
	EXPECT_EQ(3, ksim_readlink("/t/rel", target, sizeof(target)));
	EXPECT_STREQ("a/b", target);
	// Names come back sorted, not in creation order (rel was made before abs), and the looping
	// links are listed without being followed.
	EXPECT_EQ("a\nabs\nloop1\nloop2\nrel\n", dir_of("/t"));

	// /t/a still holds b and f. The removals below go from the children up, since rmdir refuses a
	// directory with entries.
	EXPECT_EQ(-ENOTEMPTY, ksim_rmdir("/t/a"));
	EXPECT_EQ(-EISDIR, ksim_unlink("/t/a"));
	EXPECT_EQ(-ENOTDIR, ksim_rmdir("/t/a/f"));
	EXPECT_EQ(0, ksim_unlink("/t/rel"));
	EXPECT_EQ(0, ksim_stat("/t/a/b", &st)); /* unlinking a link leaves its target */
	EXPECT_EQ(0, ksim_rmdir("/t/a/b"));
	EXPECT_EQ(0, ksim_unlink("/t/a/f"));
	EXPECT_EQ(0, ksim_rmdir("/t/a"));
	// These links no longer resolve: abs went through the removed rel, and the loops never did.
	// Unlink works because it acts on the link itself.
	for (const char *p : {"/t/abs", "/t/loop1", "/t/loop2"})
		EXPECT_EQ(0, ksim_unlink(p));
	EXPECT_EQ(0, ksim_rmdir("/t"));
}

TEST_F(DevTest, RegularFilesKeepTheirBytes)
{
	int fd = ksim_open("/tmp/file", KSIM_O_RDWR | KSIM_O_CREAT | KSIM_O_TRUNC);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(5, ksim_write(fd, "hello", 5));
	// The write returns 5 and starts at offset 5, so the sum is the new file size, 10.
	EXPECT_EQ(10, ksim_pwrite(fd, "world", 5, 5) + 5);
	// Eight back from the end of 10 bytes is offset 2, which skips "he". The read then asks for 16
	// bytes and gets the 8 that are left.
	EXPECT_EQ(2, ksim_lseek(fd, -8, KSIM_SEEK_END));
	char buf[16] = {};
	EXPECT_EQ(8, ksim_read(fd, buf, sizeof(buf)));
	EXPECT_STREQ("lloworld", buf);
	EXPECT_EQ(-EINVAL, ksim_lseek(fd, -1, KSIM_SEEK_SET));
	EXPECT_EQ(0, ksim_close(fd));
	EXPECT_EQ(-EEXIST, ksim_open("/tmp/file", KSIM_O_RDWR | KSIM_O_CREAT | KSIM_O_EXCL));

	fd = ksim_open("/tmp/file", KSIM_O_WRONLY | KSIM_O_APPEND);
	// A fresh descriptor starts at offset 0. Without the append flag this would overwrite the 'h'
	// and the size below would stay 10, not 11.
	EXPECT_EQ(1, ksim_write(fd, "!", 1));
	EXPECT_EQ(-EBADF, ksim_read(fd, buf, 1));
	EXPECT_EQ(0, ksim_close(fd));
	struct ksim_stat st;
	ASSERT_EQ(0, ksim_stat("/tmp/file", &st));
	EXPECT_EQ(11, st.size);
	fd = ksim_open("/tmp/file", KSIM_O_WRONLY | KSIM_O_TRUNC);
	EXPECT_EQ(0, ksim_close(fd));
	ASSERT_EQ(0, ksim_stat("/tmp/file", &st));
	EXPECT_EQ(0, st.size);
	EXPECT_EQ(0, ksim_unlink("/tmp/file"));
	EXPECT_EQ(-EISDIR, ksim_open("/tmp", KSIM_O_RDWR));
}

TEST_F(DevTest, ModuleParametersAreFilesWhileTheModuleIsLoaded)
{
	struct ksim_stat st;
	EXPECT_EQ(-ENOENT, ksim_stat("/sys/module/ksim_dev_test", &st));
	std::string ko = dev_test_module_path();
	ASSERT_EQ(0, ksim_insmod(ko.c_str(), 0, nullptr));
	EXPECT_NE(std::string::npos, dir_of("/sys/module").find("ksim_dev_test\n"));
	EXPECT_EQ("major\nstream_bytes\n", dir_of("/sys/module/ksim_dev_test/parameters"));
	EXPECT_EQ(-ENOENT, ksim_stat("/sys/module/ksim_dev_test/parameters/nope", &st));

	int fd = ksim_open("/sys/module/ksim_dev_test/parameters/major", KSIM_O_RDWR);
	ASSERT_GE(fd, 0);
	char buf[32] = {}, want[32];
	// The value of major isn't fixed by the test, so the file is compared with what ksim_param_get
	// reports, trailing newline included.
	ASSERT_GT(ksim_param_get("ksim_dev_test", "major", want, sizeof(want)), 0);
	EXPECT_EQ((long)strlen(want), ksim_read(fd, buf, sizeof(buf)));
	EXPECT_STREQ(want, buf);
	EXPECT_EQ('\n', buf[strlen(buf) - 1]);
	// The read-write open above succeeded; the parameter's mode is enforced at the write.
	EXPECT_EQ(-EPERM, ksim_write(fd, "7\n", 2)); /* 0444 */
	EXPECT_EQ(0, ksim_close(fd));

	/* Through a link, as a tool's path might come. */
	ASSERT_EQ(0, ksim_symlink("/sys/module/ksim_dev_test", "/tmp/mod"));
	EXPECT_EQ(0, ksim_stat("/tmp/mod/parameters/major", &st));
	EXPECT_EQ(0, ksim_unlink("/tmp/mod"));
	ASSERT_EQ(0, ksim_rmmod("ksim_dev_test"));
	EXPECT_EQ(-ENOENT, ksim_stat("/sys/module/ksim_dev_test/parameters/major", &st));
	EXPECT_EQ(-EPERM, ksim_mkdir("/sys/module/x", 0755));
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 19)
TEST_F(DevTest, PathLookupFollowsTheFinalLinkOnRequest)
{
	// Gives the link a block node to lead to, so following it and stopping at it yield different
	// inode types.
	ASSERT_EQ(0, ksim_disk_create("sda", 64));
	ASSERT_EQ(0, ksim_symlink("/dev/sda", "/tmp/sda-link"));
	ASSERT_EQ(0, ksim_mknod("/tmp/reg", KSIM_S_IFREG | 0644, 0));
	struct nameidata nd;
	// A successful lookup fills nd and is paired with path_release before nd is used again; the
	// failing lookups at the end have nothing to release.
	ASSERT_EQ(0, path_lookup("/tmp/sda-link", LOOKUP_FOLLOW, &nd));
	ASSERT_NE(nullptr, nd.dentry->d_inode);
	EXPECT_TRUE(S_ISBLK(nd.dentry->d_inode->i_mode));
	EXPECT_EQ(ksim_disk_bdev("sda")->bd_dev, nd.dentry->d_inode->i_rdev);
	path_release(&nd);
	ASSERT_EQ(0, path_lookup("/tmp/sda-link", 0, &nd));
	EXPECT_TRUE(S_ISLNK(nd.dentry->d_inode->i_mode));
	path_release(&nd);
	ASSERT_EQ(0, path_lookup("/tmp/reg", LOOKUP_FOLLOW, &nd));
	EXPECT_FALSE(S_ISBLK(nd.dentry->d_inode->i_mode));
	path_release(&nd);
	EXPECT_EQ(-ENOENT, path_lookup("/tmp/none", LOOKUP_FOLLOW, &nd));
	// An empty path is an invalid argument, distinct from the -ENOENT of a missing name.
	EXPECT_EQ(-EINVAL, path_lookup("", LOOKUP_FOLLOW, &nd));
	EXPECT_EQ(0, ksim_unlink("/tmp/sda-link"));
	EXPECT_EQ(0, ksim_unlink("/tmp/reg"));
}
#endif

} // namespace
