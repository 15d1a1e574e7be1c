/*
 * Exercises the storing and serving of avatar pictures against a temporary folder, with generated
 * pictures and hand-built requests. The fixture has two paths for uploads: one expects success and
 * hands back the stored picture decoded again, the other expects a given status and text and an
 * empty folder. Because of that last check, refusals have to come before any successful upload in
 * a test, or the folder has to be emptied in between. The serving tests compare headers and the
 * bytes that would go out.
 */
#include "server/avatar_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "avatarpresets/presets.h"
#include "base/image/fixtures.h"
#include "base/image/image.h"
#include "base/json.h"
#include "testing/testing.h"

namespace nolt::server {
namespace {

namespace fs = std::filesystem;
namespace image = base::image;
namespace fixtures = base::image::fixtures;
using base::http::Request;
using base::http::Response;

// The declared boundary is "----nolt"; each delimiter in the body puts two more dashes before it,
// and the closing one two after it. A test passes another disposition to rename the part or to
// drop its filename.
Request upload(const std::string& bytes, std::string disposition = "name=\"file\"; filename=\"a.png\"") {
  Request req;
  req.method = "POST";
  req.headers.set("Content-Type", "multipart/form-data; boundary=----nolt");
  req.body = "------nolt\r\nContent-Disposition: form-data; " + disposition +
             "\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n------nolt--\r\n";
  return req;
}

// A body that is not an error object comes back as marked text, so a failed comparison prints what
// was really sent.
std::string errorOf(const Response& res) {
  auto v = base::json::parse(res.body);
  if (!v || !v->is_object() || !v->as_object().contains("error")) return "<no error: " + res.body + ">";
  return std::string(v->as_object().at("error").as_string());
}

// What the engine would send: the body or its pieces, file spans read from disk.
std::string sent(const Response& res) {
  if (res.pieces.empty()) return res.body;
  std::string out;
  for (const auto& piece : res.pieces) {
    if (auto* s = std::get_if<std::string>(&piece))
      out += *s;
    else if (auto* v = std::get_if<std::string_view>(&piece))
      out += *v;
    else {
      // The third alternative names a range in a file: the whole file is read and the range cut
      // out of it.
      const auto& span = std::get<base::http::FileSpan>(piece);
      std::string all = testing::readFile(span.path);
      out += all.substr(span.offset, span.length);
    }
  }
  return out;
}

// Counts the direct entries only; the iterator leaves out the dot entries.
std::size_t filesIn(const fs::path& dir) {
  return std::size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The test framework builds a new fixture for each test, so each starts with its own empty folder.
class AvatarFiles : public ::testing::Test {
 protected:
  testing::TempDir dir;

  // Uploads and expects success; returns the stored picture.
  image::Image store(const std::string& bytes, std::string* idOut = nullptr) {
    Response res;
    auto id = saveUploadedAvatar(upload(bytes), res, dir.path());
    EXPECT_TRUE(id) << res.status << " " << res.body;
    // An ASSERT cannot be used in a function that returns a value, so a failed upload returns an
    // empty picture here instead.
    if (!id) return {};
    EXPECT_TRUE(id->size() == 48 && id->find_first_not_of("0123456789abcdef") == std::string::npos) << *id;
    struct stat st {};
    EXPECT_EQ(::stat((dir / *id).c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string png = testing::readFile(dir / *id);
    EXPECT_EQ(image::sniff(png), image::Format::PNG);
    auto img = image::decode(png, 4096);
    EXPECT_TRUE(img) << img.error().text();
    if (idOut) *idOut = *id;
    return img ? std::move(*img) : image::Image{};
  }

  void refused(const Request& req, int status, std::string_view text) {
    Response res;
    EXPECT_FALSE(saveUploadedAvatar(req, res, dir.path()));
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(errorOf(res), text);
    // A refusal must leave no file behind, not even a partial one.
    EXPECT_EQ(filesIn(dir.path()), 0u);
  }
};

TEST_F(AvatarFiles, StoredSizeAndSampling) {
  // The shorter side is rounded down but never below 1: 100 × 512 / 513 gives 99, 100 × 512 / 1000
  // gives 51, and 1 × 512 / 4096 would give 0 but stays 1. Pictures within 512 are not enlarged.
  struct Case {
    uint32_t w, h, tw, th;
  } cases[] = {
      {513, 100, 512, 99}, {100, 1000, 51, 512}, {4096, 1, 512, 1}, {1, 1, 1, 1}, {512, 512, 512, 512},
  };
  for (auto c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    image::Image src = fixtures::pattern(c.w, c.h);
    image::Image got = store(fixtures::png(src));
    ASSERT_EQ(got.width, c.tw);
    ASSERT_EQ(got.height, c.th);
    // Samples the grid in steps and compares all four channels with the nearest source pixel: in
    // the 100 × 1000 picture, target (5, 7) must equal source (9, 13).
    for (uint32_t y = 0; y < c.th; y += 7)
      for (uint32_t x = 0; x < c.tw; x += 5)
        ASSERT_TRUE(std::equal(got.at(x, y), got.at(x, y) + 4, src.at(c.w * x / c.tw, c.h * y / c.th)))
            << x << "," << y;
  }
  // The largest accepted source; one side over it is refused before decoding.
  image::Image big = store(fixtures::png(fixtures::solid(4096, 4096, {90, 90, 90, 255}), {fixtures::PngColor::Gray}));
  EXPECT_EQ(big.width, 512u);
  EXPECT_EQ(big.height, 512u);
  // The pictures stored above would break the empty-folder check in the refusals below.
  fs::remove_all(dir.path()), fs::create_directory(dir.path());
  refused(upload(fixtures::png(fixtures::solid(4097, 10, {1, 2, 3, 255}))), 400, kAvatarSize);
  // The file holds 4 × 4 pixels and only declares more; the size text, not the unreadable one,
  // shows that the header is judged first.
  refused(upload(fixtures::withDeclaredSize(fixtures::png(fixtures::pattern(4, 4)), 50000, 50000)), 400, kAvatarSize);
}

TEST_F(AvatarFiles, GifFirstFrameAndJpeg) {
  // Each byte is an index into the colour table below: 1 is red, 2 is blue. The second frame would
  // give blue, so red proves that the first was taken.
  std::vector<uint8_t> red(8 * 8, 1), blue(8 * 8, 2);
  std::string anim = fixtures::gif(8, 8, {{0, 0, 0}, {255, 0, 0}, {0, 0, 255}},
                                   {fixtures::GifFrame{0, 0, 8, 8, red}, fixtures::GifFrame{0, 0, 8, 8, blue}});
  image::Image still = store(anim);
  ASSERT_EQ(still.width, 8u);
  EXPECT_EQ(std::vector<uint8_t>(still.at(3, 3), still.at(3, 3) + 4), (std::vector<uint8_t>{255, 0, 0, 255}));

  image::Image photo = store(fixtures::jpeg(fixtures::solid(600, 300, {20, 120, 220, 255}), {.progressive = true}));
  EXPECT_EQ(photo.width, 512u);
  EXPECT_EQ(photo.height, 256u);
  // JPEG is lossy, so the blue channel may differ a little from the source.
  EXPECT_NEAR(photo.at(100, 100)[2], 220, 6);
}

TEST_F(AvatarFiles, RefusedPictures) {
  std::string png = fixtures::png(fixtures::pattern(64, 64));
  std::string jpeg = fixtures::jpeg(fixtures::pattern(64, 64));
  // The first two byte strings carry an explicit length because they contain zero bytes. A PNG cut
  // at 20 bytes ends after the width, so the header itself fails; one cut at half its length has a
  // good header and fails only in the full decode, hence the other text.
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view text;
  } cases[] = {
      {"bmp",
       std::string("BM\x46\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00\x28\x00\x00\x00", 18) + std::string(40, '\0'),
       kAvatarFormat},
      {"webp", std::string("RIFF\x24\x00\x00\x00WEBPVP8 \x18\x00\x00\x00", 20) + std::string(24, '\x01'),
       kAvatarFormat},
      {"text", "hello", kAvatarFormat},
      {"empty", "", kAvatarFormat},
      {"png cut in its header", png.substr(0, 20), kAvatarFormat},
      {"png cut in its pixels", png.substr(0, png.size() / 2), kAvatarUnreadable},
      {"jpeg cut in its pixels", jpeg.substr(0, jpeg.size() - 40), kAvatarUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refused(upload(c.bytes), 400, c.text);
  }
}

TEST_F(AvatarFiles, FormProblems) {
  std::string png = fixtures::png(fixtures::pattern(4, 4));
  refused(upload(png, "name=\"picture\"; filename=\"a.png\""), 400, kAvatarMissing);
  refused(upload(png, "name=\"file\""), 400, kAvatarMissing);  // a plain field, not a file

  // A body that is a proper form is still refused when its Content-Type does not say so.
  Request notForm = upload(png);
  notForm.headers.set("Content-Type", "image/png");
  refused(notForm, 413, kAvatarTooLarge);
  Request broken = upload(png);
  // The closing delimiter with its line breaks is 16 bytes, so this removes it and 4 bytes of the
  // picture.
  broken.body.resize(broken.body.size() - 20);
  refused(broken, 413, kAvatarTooLarge);

  // Over the file cap but within the body cap, then over the body cap.
  refused(upload(png + std::string(kMaxAvatarFile + 1 - png.size(), '\0')), 413, kAvatarTooLarge);
  Request huge = upload(png);
  // The padding follows the closing delimiter: the file part stays tiny, and only the check of the
  // whole body can refuse it.
  huge.body.append(kMaxAvatarBody + 1 - huge.body.size(), '\n');
  refused(huge, 413, kAvatarTooLarge);
  // Exactly 4 MiB is still a picture.
  store(png + std::string(kMaxAvatarFile - png.size(), '\0'));
}

TEST_F(AvatarFiles, UnwritableFolder) {
  Response res;
  // The folder does not exist, so the picture passes every check and fails at the creation of its
  // file.
  EXPECT_FALSE(saveUploadedAvatar(upload(fixtures::png(fixtures::pattern(4, 4))), res, dir / "missing"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(errorOf(res), kAvatarSaveFailed);
}

TEST_F(AvatarFiles, ServesPresetsWithTheirValidator) {
  const auto& preset = avatarpresets::catalog()[5];
  Request req;
  req.method = "GET";
  Response res;
  serveAvatarFile(req, res, dir.path(), preset.avatar);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(res.headers.get("Content-Disposition"), "inline");
  EXPECT_EQ(res.headers.get("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(res.headers.get("ETag"), "\"" + preset.avatar + "\"");
  EXPECT_FALSE(res.headers.has("Last-Modified"));
  EXPECT_EQ(sent(res), *avatarpresets::Image(preset.avatar));

  // Sending the tag back must give an empty 304.
  req.headers.set("If-None-Match", "\"" + preset.avatar + "\"");
  Response cached;
  serveAvatarFile(req, cached, dir.path(), preset.avatar);
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(sent(cached), "");

  Request ranged;
  ranged.method = "GET";
  // Both ends are inclusive, so this asks for 3 bytes; a PNG signature holds the letters PNG at
  // offsets 1 to 3.
  ranged.headers.set("Range", "bytes=1-3");
  Response part;
  serveAvatarFile(ranged, part, dir.path(), preset.avatar);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(sent(part), "PNG");
}

TEST_F(AvatarFiles, ServesUploadsByModificationTime) {
  std::string id;
  store(fixtures::png(fixtures::pattern(20, 10)), &id);
  // A time in the past, to the second, so that the comparisons below are exact.
  const auto past = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000)));
  fs::last_write_time(dir / id, past);

  Request req;
  req.method = "GET";
  Response res;
  serveAvatarFile(req, res, dir.path(), id);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(res.headers.get("Content-Disposition"), "inline");
  EXPECT_EQ(res.headers.get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_FALSE(res.headers.has("ETag"));
  EXPECT_FALSE(res.headers.has("Cache-Control"));
  EXPECT_EQ(sent(res), testing::readFile(dir / id));

  // An equal or later time means unchanged; one second earlier means the file is newer and is
  // sent.
  struct Case {
    const char* since;
    int status;
  } cases[] = {{"Tue, 14 Nov 2023 22:13:20 GMT", 304},
               {"Wed, 15 Nov 2023 00:00:00 GMT", 304},
               {"Tue, 14 Nov 2023 22:13:19 GMT", 200}};
  for (auto c : cases) {
    Request cond = req;
    cond.headers.set("If-Modified-Since", c.since);
    Response r;
    serveAvatarFile(cond, r, dir.path(), id);
    EXPECT_EQ(r.status, c.status) << c.since;
  }

  Response missing;
  // Well formed as a value, but no file has this name.
  serveAvatarFile(req, missing, dir.path(), std::string(48, 'e'));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(errorOf(missing), kAvatarNotFound);
}

}  // namespace
}  // namespace nolt::server
