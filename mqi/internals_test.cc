// Failpoint parsing, code page conversion and field helpers.
#include <gtest/gtest.h>

#include "mqi/admin.h"
#include "mqi/convert.h"
#include "mqi/failpoints.h"
#include "mqi/mqi.h"
#include "mqi/store/names.h"
#include "platform/test_environment.h"

namespace mqi {
namespace {

TEST(Failpoints, ParsesEveryFormAndSkipsBadEntries) {
  std::vector<std::string> errors;
  auto fps = parseFailpoints("MQGET@2=2:2009, MQCMIT=2:2003,MQPUT@3+=1:2049,BOGUS=2:1,MQGET@0=2:1,"
                             "MQOPEN=2,MQINQ@x=2:1",
                             &errors);
  ASSERT_EQ(fps.size(), 3u);
  EXPECT_EQ(fps[0].call, "MQGET");
  EXPECT_EQ(fps[0].from, 2);
  EXPECT_FALSE(fps[0].andLater);
  EXPECT_EQ(fps[0].reason, 2009);
  EXPECT_EQ(fps[1].from, 0);
  EXPECT_EQ(fps[1].compCode, 2);
  EXPECT_TRUE(fps[2].andLater);
  EXPECT_EQ(fps[2].compCode, 1);
  EXPECT_EQ(errors.size(), 4u);
  EXPECT_TRUE(parseFailpoints("", nullptr).empty());
}

TEST(Failpoints, CountsCallsPerName) {
  setenv("QM_FAILPOINTS", "MQBACK@2+=2:2195,MQSET@1=1:2068", 1);
  reloadFailpoints();
  MQLONG cc = 0, rc = 0;
  EXPECT_FALSE(failpointHit("MQBACK", &cc, &rc));
  EXPECT_TRUE(failpointHit("MQBACK", &cc, &rc));
  EXPECT_EQ(rc, 2195);
  EXPECT_TRUE(failpointHit("MQBACK", &cc, &rc));
  EXPECT_TRUE(failpointHit("MQSET", &cc, &rc));
  EXPECT_EQ(cc, 1);
  EXPECT_FALSE(failpointHit("MQSET", &cc, &rc));
  unsetenv("QM_FAILPOINTS");
  reloadFailpoints();
}

TEST(Convert, RoundTripsBetweenCodePages) {
  std::string latin1 = "Gr\xfc\xdf" "e";  // "Grüße" in 819
  std::string utf8, ebcdic, back;
  ASSERT_EQ(convertText(819, 1208, latin1.data(), latin1.size(), utf8), 0);
  EXPECT_EQ(utf8, "Gr\xc3\xbc\xc3\x9f" "e");
  ASSERT_EQ(convertText(1208, 500, utf8.data(), utf8.size(), ebcdic), 0);
  EXPECT_EQ(static_cast<unsigned char>(ebcdic[0]), 0xC7);  // 'G' in EBCDIC
  ASSERT_EQ(convertText(500, 819, ebcdic.data(), ebcdic.size(), back), 0);
  EXPECT_EQ(back, latin1);
  std::string cyr = "\xd0\x96";  // Ж in UTF-8
  std::string cp866, cp1251;
  ASSERT_EQ(convertText(1208, 866, cyr.data(), cyr.size(), cp866), 0);
  EXPECT_EQ(static_cast<unsigned char>(cp866[0]), 0x86);
  ASSERT_EQ(convertText(1208, 1251, cyr.data(), cyr.size(), cp1251), 0);
  EXPECT_EQ(static_cast<unsigned char>(cp1251[0]), 0xC6);
}

TEST(Convert, UnknownPagesAndUnmappableCharactersAreNotConverted) {
  std::string out;
  EXPECT_EQ(convertText(819, 4711, "a", 1, out), MQRC_NOT_CONVERTED);
  std::string cyr = "\xd0\x96";
  EXPECT_EQ(convertText(1208, 819, cyr.data(), cyr.size(), out), MQRC_NOT_CONVERTED);
  std::string bad = "\xff\xfe";
  EXPECT_EQ(convertText(1208, 819, bad.data(), bad.size(), out), MQRC_NOT_CONVERTED);
}

TEST(Names, FieldsAndValidity) {
  char field[8] = {'A', 'B', '\0', 'x', 'y', ' ', ' ', ' '};
  EXPECT_EQ(fieldText(field, 8), "AB");
  setField(field, 8, "QUEUE");
  EXPECT_EQ(std::string(field, 8), "QUEUE   ");
  EXPECT_TRUE(isValidName("SYSTEM.DEF/Q_1%"));
  EXPECT_FALSE(isValidName(""));
  EXPECT_FALSE(isValidName("A B"));
  EXPECT_FALSE(isValidName(std::string(49, 'A')));
}

TEST(StoreLocation, PasswordsAreNeverPrinted) {
  EXPECT_EQ(withoutPassword("postgresql://qt:s3cret@db.example/qt?sslmode=verify-full"),
            "postgresql://qt:***@db.example/qt?sslmode=verify-full");
  EXPECT_EQ(withoutPassword("postgresql://qt@db/qt?password=s3cret&sslmode=require"),
            "postgresql://qt@db/qt?password=***&sslmode=require");
  EXPECT_EQ(withoutPassword("host=db user=qt password=s3cret dbname=qt"),
            "host=db user=qt password=*** dbname=qt");
  EXPECT_EQ(withoutPassword("/var/lib/qtransfer"), "/var/lib/qtransfer");
  EXPECT_EQ(withoutPassword("postgresql://db.example:5432/qt"), "postgresql://db.example:5432/qt");
}

}  // namespace
}  // namespace mqi
