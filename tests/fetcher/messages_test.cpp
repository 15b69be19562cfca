// The push-print messages: addresses, bodies, the two replies, the image
// address, the image check and the failure codes.
#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "config/push_registration.hpp"
#include "fetcher/messages.hpp"

namespace lumivista::fetcher {
namespace {

// Addresses are joined as text, not resolved as URLs, so a doubled slash or an empty id stays
// visible. Only the id is escaped: in "a/../b?c#d" the slashes, the question mark and the hash
// sign become %2F, %3F and %23, while the dots remain.
TEST(PushMessages, AddressesAreTheBaseAndThePathAsPlainText) {
  struct Case {
    std::string base, job_id;
    std::string claim_next, claim, status;
  } cases[] = {
      {"https://h/api", "j1", "https://h/api/queue/claim-next", "https://h/api/print/job/j1/claim",
       "https://h/api/print/job/j1/status"},
      // A base ending in "/" keeps its doubled slash.
      {"https://h/api/", "j1", "https://h/api//queue/claim-next", "https://h/api//print/job/j1/claim",
       "https://h/api//print/job/j1/status"},
      {"https://h/api", "", "https://h/api/queue/claim-next", "https://h/api/print/job//claim",
       "https://h/api/print/job//status"},
      // An id from outside stays one segment.
      {"https://h", "a/../b?c#d", "https://h/queue/claim-next", "https://h/print/job/a%2F..%2Fb%3Fc%23d/claim",
       "https://h/print/job/a%2F..%2Fb%3Fc%23d/status"},
      {"https://h", "잡 1", "https://h/queue/claim-next", "https://h/print/job/%EC%9E%A1%201/claim",
       "https://h/print/job/%EC%9E%A1%201/status"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claim_next_url(c.base), c.claim_next);
    // The result is optional, so this equality also requires that there is an address at all.
    EXPECT_EQ(job_claim_url(c.base, c.job_id), c.claim) << c.job_id;
    EXPECT_EQ(job_status_url(c.base, c.job_id), c.status) << c.job_id;
  }
  EXPECT_EQ(device_registration_url("https://h/api/"), "https://h/api//device/register");
  // Dots are not escaped, and a URL parser would turn "/print/job/../claim" into "/print/claim", a
  // different endpoint. These two ids therefore get no address.
  for (const char* dots : {".", ".."}) {
    EXPECT_FALSE(job_claim_url("https://h", dots));
    EXPECT_FALSE(job_status_url("https://h", dots));
  }
}

TEST(PushMessages, BodiesAreCompactWithTheirKeysInByteOrder) {
  EXPECT_EQ(device_registration_body("kiosk-1", "강남"),
            R"j({"deviceId":"kiosk-1","deviceModel":"LumiVista Cpp (Windows)","fcmToken":"polling_only","location":"강남"})j");
  EXPECT_EQ(claim_next_body("kiosk-1", "gangnam"), R"({"deviceId":"kiosk-1","location":"gangnam"})");
  EXPECT_EQ(job_claim_body("kiosk-1"), R"({"deviceId":"kiosk-1"})");
  EXPECT_EQ(processing_report_body("kiosk-1"), R"({"deviceId":"kiosk-1","status":"processing"})");
  EXPECT_EQ(failure_report_body("k\"1", "IMAGE_NOT_FOUND", "다운로드 실패: 6회 재시도 후 포기\n\\"),
            R"({"deviceId":"k\"1","errorCode":"IMAGE_NOT_FOUND","errorMessage":"다운로드 실패: 6회 재시도 후 포기\n\\","status":"failed"})");
}

// Reading a reply and finding a job in it are separate questions. "success" and "hasJob" must both
// be present as booleans; unknown keys and outer spaces are accepted, while repeated keys and text
// after the object are refused. A job is named when "hasJob" is true and an id is present, even an
// empty one, and "success" has no say in that.
TEST(PushMessages, ClaimNextReplies) {
  struct Case {
    std::string body;
    bool ok;
    // Looked at only in rows where ok is true; in the refused rows the value has no effect.
    bool names_job;
  } cases[] = {
      {R"({"success":true,"hasJob":false})", true, false},
      {R"({"success":true,"hasJob":true,"jobId":"j1"})", true, true},
      {R"({"success":true,"hasJob":true,"jobId":null})", true, false},
      {R"({"success":true,"hasJob":true})", true, false},
      {R"({"success":true,"hasJob":false,"jobId":"j1"})", true, false},
      {R"({"success":false,"hasJob":true,"jobId":"j1"})", true, true},
      {R"({"success":true,"hasJob":true,"jobId":""})", true, true},
      {R"( {"hasJob":true,"success":true,"jobId":"j1","x":{"a":[1,{"b":null}]},"y":[[]]} )", true, true},
      {R"({"hasJob":true,"jobId":"j1"})", false, false},
      {R"({"success":true,"jobId":"j1"})", false, false},
      {R"({"success":null,"hasJob":true})", false, false},
      {R"({"success":true,"hasJob":true,"hasJob":false})", false, false},
      {R"({"success":true,"hasJob":"true"})", false, false},
      {R"({"success":true,"hasJob":true,"jobId":5})", false, false},
      {R"({"success":true,"hasJob":false} x)", false, false},
      {R"({"success":true,"hasJob":false}{})", false, false},
      {"", false, false},
      {"<html>Internal Server Error</html>", false, false},
      {R"({"success":true,"hasJob":true,"jobId":"j1","density":256})", false, false},
      {R"({"success":true,"hasJob":true,"jobId":"j1","density":-1})", false, false},
      {R"({"success":true,"hasJob":true,"jobId":"j1","density":12.5})", false, false},
      {R"({"success":true,"hasJob":true,"jobId":"j1","density":"12"})", false, false},
      {R"({"success":true,"hasJob":true,"jobId":"j1","density":null})", false, false},
      {R"({"success":true,"hasJob":true,"jobId":"j1","copies":null})", false, false},
      {R"({"success":true,"hasJob":true,"jobId":"j1","copies":4294967296})", false, false},
      {R"({"success":true,"hasJob":true,"jobId":"j1","copies":1e0})", false, false},
      {R"({"success":true,"hasJob":true,"jobId":"j1","paperType":3})", false, false},
      {R"({"success":true,"hasJob":true,"jobId":"j1","borderless":"yes"})", false, false},
  };
  // The number rows mark the ranges: density ends at 255, so 256 is refused, and copies end at
  // 4294967295, so one more is refused. A number must also be written as an integer, so 1e0 fails
  // although it equals 1. Null is refused for both, though leaving the key out is fine.
  for (const auto& c : cases) {
    auto r = ClaimNextResponse::from_json(c.body);
    // Stops the test on a mismatch, since the branches below read either the value or the error.
    // The detailed error text is added only if there is one.
    ASSERT_EQ(r.has_value(), c.ok) << c.body << (r ? "" : " " + r.error().full());
    if (r) {
      EXPECT_EQ(r->names_job(), c.names_job) << c.body;
    } else {
      // Each refusal has the same short text; the particular reason is found in full().
      EXPECT_EQ(r.error().to_string(), "error decoding response body") << c.body;
    }
  }
}

TEST(PushMessages, ClaimNextReplyFieldsAndTheirDefaults) {
  auto bare = ClaimNextResponse::from_json(R"({"success":true,"hasJob":true,"jobId":"j1","imageUrl":null})");
  ASSERT_TRUE(bare) << bare.error().full();
  // A default reply with just three fields set. Equality covers the remaining ones, so a null
  // "imageUrl" must read the same as a missing one.
  ClaimNextResponse expected;
  expected.success = true;
  expected.has_job = true;
  expected.job_id = "j1";
  EXPECT_EQ(*bare, expected);
  // The defaults are spelled out as numbers because the comparison above would hold whatever they
  // were.
  EXPECT_EQ(bare->density, 12);
  EXPECT_EQ(bare->copies, 1u);

  // Uses the largest density and copies allowed. "success" is false here, and the other fields
  // must be read all the same.
  auto full = ClaimNextResponse::from_json(
      R"({"success":false,"hasJob":true,"jobId":"j2","imageUrl":"/i/a.jpg","imageHash":"ab","density":255,)"
      R"("copies":4294967295,"paperType":"small","printerTag":"t","paperSize":"4x6","borderless":false})");
  ASSERT_TRUE(full) << full.error().full();
  EXPECT_EQ(full->image_url, "/i/a.jpg");
  EXPECT_EQ(full->image_hash, "ab");
  EXPECT_EQ(full->density, 255);
  EXPECT_EQ(full->copies, 4294967295u);
  EXPECT_EQ(full->paper_type, "small");
  EXPECT_EQ(full->printer_tag, "t");
  EXPECT_EQ(full->paper_size, "4x6");
  // An explicit false is kept as a value, distinct from an option that was not given.
  EXPECT_EQ(full->borderless, false);

  // Null is allowed for these four options and means not given, in contrast to density and copies,
  // where it makes the whole reply unreadable.
  auto nulls = ClaimNextResponse::from_json(
      R"({"success":true,"hasJob":true,"jobId":"j3","paperType":null,"printerTag":null,"paperSize":null,"borderless":null})");
  ASSERT_TRUE(nulls) << nulls.error().full();
  // Tests for presence, not for the value, so a borderless flag read as false would fail here too.
  EXPECT_FALSE(nulls->paper_type || nulls->printer_tag || nulls->paper_size || nulls->borderless);
}

TEST(PushMessages, ClaimReplies) {
  struct Case {
    std::string body;
    // Empty means that from_json must refuse the body. "success" has to be a real boolean given
    // once; the message may be missing or null, but may not be a number.
    std::optional<ClaimResponse> expected;
  } cases[] = {
      {R"({"success":true})", ClaimResponse{true, std::nullopt}},
      {R"({"success":false,"message":"이미 선점됨"})", ClaimResponse{false, "이미 선점됨"}},
      {R"({"success":false,"message":null,"other":[1,2]})", ClaimResponse{false, std::nullopt}},
      {R"({"message":"x"})", std::nullopt},
      {R"({"success":"true"})", std::nullopt},
      {R"({"success":true,"success":true})", std::nullopt},
      {R"({"success":true,"message":1})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ClaimResponse::from_json(c.body);
    if (c.expected) {
      ASSERT_TRUE(r) << c.body << " " << r.error().full();
      EXPECT_EQ(*r, *c.expected) << c.body;
    } else {
      // Fatal, because error() may be read only when there is no value.
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().to_string(), "error decoding response body");
    }
  }
}

// A relative address is joined to the base with exactly one slash, whether or not it brings its
// own. An empty one gives the base and a slash.
TEST(PushMessages, ImageAddresses) {
  const std::string base = "https://central.example";
  struct Case {
    std::string image_url, address;
  } cases[] = {
      {"images/a.jpg", "https://central.example/images/a.jpg"},
      {"/images/a.jpg", "https://central.example/images/a.jpg"},
      {"https://cdn.example/a.jpg", "https://cdn.example/a.jpg"},
      {"http://cdn.example/a.jpg", "http://cdn.example/a.jpg"},
      // Only the exact lower-case schemes count as absolute.
      {"HTTPS://cdn.example/a.jpg", "https://central.example/HTTPS://cdn.example/a.jpg"},
      {"", "https://central.example/"},
  };
  for (const auto& c : cases) EXPECT_EQ(image_address(base, c.image_url), c.address) << c.image_url;
}

TEST(PushMessages, ImageCheck) {
  const std::string body = "image bytes";
  const std::string hash = digest::sha256_hex(body);
  EXPECT_TRUE(image_matches_hash(body, hash));
  // An empty hash accepts any body; it is the job task that logs a warning about the missing
  // check.
  EXPECT_TRUE(image_matches_hash(body, ""));
  EXPECT_FALSE(image_matches_hash(body + "x", hash));
  std::string upper = hash;
  // The same digest in capitals must fail, so the comparison goes by exact characters. The cast
  // keeps toupper within the values it is defined for.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(image_matches_hash(body, upper));
}

TEST(PushMessages, FailureCodeComesFromTheLastStatus) {
  struct Case {
    // Empty stands for a download that never got a status, such as a failed connection. A 200 can
    // end up here too, when the bytes that came with it had the wrong hash.
    std::optional<int> status;
    std::string_view code;
  } cases[] = {
      {404, "IMAGE_NOT_FOUND"},     {410, "IMAGE_NOT_FOUND"},       {403, "IMAGE_ACCESS_DENIED"},
      {500, "IMAGE_DOWNLOAD_FAILED"}, {200, "IMAGE_DOWNLOAD_FAILED"}, {std::nullopt, "IMAGE_DOWNLOAD_FAILED"},
  };
  // The zero only labels the case without a status in a failure message.
  for (const auto& c : cases) EXPECT_EQ(failure_code(c.status), c.code) << c.status.value_or(0);
}

}  // namespace
}  // namespace lumivista::fetcher
