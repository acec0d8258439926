// The account records: the service's replies read strictly, the record texts
// and the event payload objects.
#include "app/login/records_json.hpp"

#include <gtest/gtest.h>

using namespace launcher;

namespace {

// Serves as reply data and, in the writing test, as the exact expected output. Its keys must
// therefore stay in the order of the record's fields, without blanks between them.
const char kFullUser[] =
    R"({"account":"player01","alias":"A","is_cert":"1","type":"t","mobile":"138","bind_phone":"139","birth_date":"2000-01-01",)"
    R"("is_adult":1,"online_time":2,"token":"tok","age":24,"left_play_time":-1,"new_game_user":0,"new_game_user_regtime":5,)"
    R"("is_bind_mobile":1})";

// The values are given by position, so they follow the field order of UserLoginData and match
// kFullUser one for one. A field inserted in the middle shifts those after it.
UserLoginData full_user() {
  return UserLoginData{"player01", "A", "1", "t", "138", "139", "2000-01-01", 1, 2, "tok", 24, -1, 0, 5, 1};
}

}  // namespace

TEST(Records, GoodReplies) {
  auto full = read_reply<UserLoginData>(std::string(R"({"code":200,"msg":"ok","data":)") + kFullUser + "}");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->code, 200);
  EXPECT_EQ(full->data, full_user());

  auto only_account = read_reply<UserLoginData>(R"({"code":200,"data":{"account":"a"}})");
  ASSERT_TRUE(only_account);
  // Only the account is required; the other fields keep their defaults when the reply leaves them
  // out.
  EXPECT_EQ(only_account->data, UserLoginData{.account = "a"});

  auto null_data = read_reply<UserLoginData>(R"({"code":200,"msg":"m","data":null})");
  ASSERT_TRUE(null_data);
  // A null for the data reads as no data at all. The message is stricter: a null there is refused
  // in the table further down.
  EXPECT_FALSE(null_data->data.has_value());

  auto only_msg = read_reply<UserLoginData>(R"({"msg":"token过期"})");
  ASSERT_TRUE(only_msg);
  // A reply without a code reads as 0, so it cannot be mistaken for one with code 200.
  EXPECT_EQ(only_msg->code, 0);
  EXPECT_EQ(only_msg->msg, "token过期");

  // Unknown keys are skipped both beside the data and inside it, whatever value they hold.
  auto extra_keys = read_reply<UserLoginData>(R"({"code":200,"extra":{"a":[1,2.5,null]},"data":{"account":"a","vip":true}})");
  ASSERT_TRUE(extra_keys) << extra_keys.error();

  // Records may also come as arrays, read by position: 200 is the code, "ok" the message, "a" the
  // account. The user array may stop after two of its 15 elements because the remaining fields
  // have defaults.
  auto as_arrays = read_reply<UserLoginData>(R"([200,"ok",["a","alias"]])");
  ASSERT_TRUE(as_arrays) << as_arrays.error();
  EXPECT_EQ(as_arrays->data->alias, "alias");

  auto qr = read_reply<QrData>(R"({"code":200,"data":{"base64_qr":"iVBOR","code":"c1"}})");
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->data, (QrData{"iVBOR", "c1"}));

  auto empty_status = read_reply<QrDataStatus>(R"({"code":200,"data":{}})");
  ASSERT_TRUE(empty_status);
  // An empty object still counts as data: the record is there with default fields, unlike the null
  // case above.
  EXPECT_EQ(empty_status->data, QrDataStatus{});

  auto signed_in = read_reply<QrDataStatus>(R"({"code":200,"data":{"status":3,"user_info":{"account":"a"}}})");
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->data->user_info->account, "a");

  auto auth = read_reply<UserAuthData>(R"({"code":200,"data":{"is_cert":"1","age":30}})");
  ASSERT_TRUE(auth);
  // Age is the fourth field, so the 30 stands fourth here. The empty text and the zeros are the
  // defaults of the keys left out.
  EXPECT_EQ(auth->data, (UserAuthData{"1", "", 0, 30, 0}));

  auto sms = read_reply<SmsCodeData>(R"({"code":200,"msg":"","data":[null,null]})");
  ASSERT_TRUE(sms);
  EXPECT_EQ(sms->data->size(), 2u);
}

namespace {
// A reply that is read gives "<read>", which contains none of the expected errors, so a body
// accepted by mistake fails its case with a clear text.
template <class R>
std::string error_of(const R& r) {
  return r ? std::string("<read>") : r.error().text;
}
// These wrappers fix the record type, which gives the readers one common signature that a table
// row can hold as a function pointer.
std::string login(std::string_view b) { return error_of(read_reply<UserLoginData>(b)); }
std::string qr(std::string_view b) { return error_of(read_reply<QrData>(b)); }
std::string status(std::string_view b) { return error_of(read_reply<QrDataStatus>(b)); }
std::string sms(std::string_view b) { return error_of(read_reply<SmsCodeData>(b)); }
}  // namespace

// S3CR3T is a marker planted in the bodies. Each message must contain the expected part and must
// not contain the marker, so an error may name fields, types and positions but not repeat what the
// reply said.
TEST(Records, HostileRepliesAreRefusedWithoutEchoingThem) {
  struct Case {
    const char* label;
    std::string (*read)(std::string_view);
    // A std::string rather than a C string, because one body continues after a NUL byte. There
    // {"code":200} fills bytes 0 to 11, so the error points at byte 12.
    std::string body;
    std::string error;
  } cases[] = {
      {"code as text", login, R"({"code":"S3CR3T"})", "struct ApiResponse, field `code`: expected a signed 32-bit integer, found a string"},
      {"msg null", login, R"({"code":200,"msg":null})", "field `msg`: expected a string, found null"},
      {"duplicate code", login, R"({"code":200,"code":200})", "duplicate field"},
      {"duplicate account", login, R"({"data":{"account":"S3CR3T","account":"S3CR3T"}})", "struct UserLoginData, field `account`: duplicate field"},
      {"duplicate unknown key", login, R"({"S3CR3T":1,"S3CR3T":2})", "struct ApiResponse: duplicate key"},
      {"no account", login, R"({"code":200,"data":{"token":"S3CR3T"}})", "struct UserLoginData: missing field `account`"},
      {"age null", login, R"({"data":{"account":"S3CR3T","age":null}})", "field `age`: expected a signed 32-bit integer, found null"},
      {"age fraction", login, R"({"data":{"account":"S3CR3T","age":24.5}})", "field `age`"},
      {"age 2^31", login, R"({"data":{"account":"S3CR3T","age":2147483648}})", "out of its range"},
      {"short user array", login, R"({"data":[]})", "struct UserLoginData with 15 elements"},
      {"trailing data", login, R"({"code":200} "S3CR3T")", "trailing characters"},
      {"NUL after the value", login, std::string(R"({"code":200})") + '\0' + "S3CR3T", "trailing characters after the value at byte 12"},
      {"not JSON", login, R"({"msg":"S3CR3T)", "unexpected end of the text"},
      {"long qr array", qr, R"({"data":["S3CR3T","S3CR3T","S3CR3T"]})", "struct QrData with 2 elements: the array has more elements"},
      {"short qr array", qr, R"({"data":["S3CR3T"]})", "struct QrData with 2 elements: the array ends after 1 element(s)"},
      {"qr without code", qr, R"({"data":{"base64_qr":"S3CR3T"}})", "struct QrData: missing field `code`"},
      {"user_info as text", status, R"({"data":{"status":3,"user_info":"S3CR3T"}})", "field `user_info`: expected struct UserLoginData or null"},
      {"sms list with a value", sms, R"({"data":[null,"S3CR3T"]})", "list element 1: expected null, found a string"},
  };
  for (const auto& c : cases) {
    std::string error = c.read(c.body);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.label << ": " << error;
    EXPECT_EQ(error.find("S3CR3T"), std::string::npos) << c.label << ": " << error;
    // This number is one more than a signed 32-bit integer holds. It is searched for on its own
    // because that refusal must not quote the number either.
    EXPECT_EQ(error.find("2147483648"), std::string::npos) << c.label << ": " << error;
  }
}

TEST(Records, TextsAreCompactInFieldOrder) {
  // Together with the first check in GoodReplies this closes the circle: the text that reads into
  // full_user() is also the text written from it.
  EXPECT_EQ(to_json_text(full_user()), std::string(kFullUser));
  EXPECT_EQ(to_json_text(QrData{"img", "c"}), R"({"base64_qr":"img","code":"c"})");
  // An absent user is written as null, not left out, so the key is present in either case.
  EXPECT_EQ(to_json_text(QrDataStatus{0, std::nullopt}), R"({"status":0,"user_info":null})");
  EXPECT_EQ(to_json_text(QrDataStatus{3, UserLoginData{.account = "a"}}),
            R"({"status":3,"user_info":{"account":"a","alias":"","is_cert":"","type":"","mobile":"","bind_phone":"",)"
            R"("birth_date":"","is_adult":0,"online_time":0,"token":"","age":0,"left_play_time":0,"new_game_user":0,)"
            R"("new_game_user_regtime":0,"is_bind_mobile":0}})");
  EXPECT_EQ(to_json_text(UserAuthData{"0", "", -3, 1, 0}),
            R"({"is_cert":"0","birth_date":"","left_play_time":-3,"age":1,"is_adult":0})");
  // 0xff cannot occur in UTF-8. The writer gives an empty text then, not a partly written record.
  EXPECT_EQ(to_json_text(QrData{"\xff", "c"}), "");
}

TEST(Records, EventObjectsHoldTheirKeysInByteOrder) {
  auto login = to_event_object(UserData{"name", "digest", "m"});
  ASSERT_TRUE(login.is_object());
  // The format comes first although it is the last field of UserData: event objects sort their
  // keys, whereas to_json_text keeps the field order.
  EXPECT_EQ(login.dump(), R"({"format":"m","user_name":"name","user_token":"digest"})");
  auto user = to_event_object(full_user());
  ASSERT_TRUE(user.is_object());
  std::vector<std::string> keys;
  for (auto& [k, v] : user.items()) keys.push_back(k);
  // One key for each of the record's 15 fields, defaults and zeros included.
  EXPECT_EQ(keys.size(), 15u);
  EXPECT_EQ(keys.front(), "account");
  EXPECT_EQ(keys[1], "age");
  EXPECT_EQ(keys[2], "alias");
  EXPECT_EQ(keys.back(), "type");
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Text that is not UTF-8 gives a null value here, the counterpart of the empty text from
  // to_json_text. That is why the checks above ask for an object first.
  EXPECT_TRUE(to_event_object(UserData{"\xff", "", ""}).is_null());
}

TEST(Records, SmsCodeDataIsAListOfNullsOrAText) {
  struct Case {
    const char* body;
    // has_data is compared only for readable replies. An empty list or a text counts as data; a
    // null or a missing key does not, although the reply is still readable.
    bool readable, has_data;
  } cases[] = {
      {R"({"code":200,"msg":"ok","data":[null]})", true, true},
      {R"({"code":200,"msg":"ok","data":[]})", true, true},
      {R"({"code":200,"msg":"ok","data":"sent"})", true, true},
      {R"({"code":200,"msg":"ok","data":null})", true, false},
      {R"({"code":500,"msg":"busy"})", true, false},
      {R"({"code":200,"data":[null,"x"]})", false, false},
      {R"({"code":200,"data":{"a":1}})", false, false},
      {R"({"code":200,"data":7})", false, false},
  };
  for (const auto& c : cases) {
    auto r = read_reply<SmsCodeData>(c.body);
    // Stops at the first mismatch, so the data is looked at only when reading went as expected.
    ASSERT_EQ(r.has_value(), c.readable) << c.body;
    if (r) {
      EXPECT_EQ(r->data.has_value(), c.has_data) << c.body;
    }
  }
}
