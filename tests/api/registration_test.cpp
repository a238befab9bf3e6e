// The registration request and the reading of its answer.
#include "api/registration.h"

#include <gtest/gtest.h>

#include "api/device_identity.h"
#include "api_test_bed.h"

namespace velmora::api {
namespace {

using test::HttpsRoute;

// Checks the body of the registration request and how the answer turns into a Registration or an
// error. The fixture puts one PUT route on the test bed's HTTPS server with answer(), and reg()
// then sends a request to it through regTrhoghAPI. The route has to be set first; afterwards the
// server's recorded requests show what was sent.
TEST(RegistrationBody, CompactWithHashCheckFirst) {
    EXPECT_EQ(registrationBody("linux:u:h:0.0.1", "ab12"), R"({"hash_check":"ab12","regdev":"linux:u:h:0.0.1"})");
    EXPECT_EQ(registrationBody("a\"b\\c\n", "x"), R"({"hash_check":"x","regdev":"a\"b\\c\n"})");
}

class RegistrationTest : public ApiTestBed {
protected:
    // Loops call this once per case and rely on the new route replacing the last one.
    void answer(int status, const std::string& body) {
        setRoutes({HttpsRoute("PUT", "/api/register_new_device/", status, body)});
    }
    Result<Registration> reg() { return regTrhoghAPI("linux:u:h:0.0.1", "ab12", env()); }
};

TEST_F(RegistrationTest, CreatedAnswerGivesTokenAndPin) {
    answer(201, R"({"pin":"4711","token":"t-1","customer":null,"extra":[1,{"a":2}]})");
    auto r = reg();
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r.value().token, "t-1");
    EXPECT_EQ(r.value().pin, "4711");

    auto seen = https_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].path, "/api/register_new_device/");
    EXPECT_EQ(seen[0].body, R"({"hash_check":"ab12","regdev":"linux:u:h:0.0.1"})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(seen[0].body.size()));
    // Registration is what yields the token, so there is none to send yet. libcurl can add an
    // Expect header to uploads by itself; its absence is checked too.
    EXPECT_FALSE(seen[0].header("Authorization"));
    EXPECT_FALSE(seen[0].header("Expect"));
}

TEST_F(RegistrationTest, AnyOtherStatusCouldNotRegister) {
    for (int status : {200, 204, 400, 500}) {
        // The body is complete and usable each time, so only the status can cause the refusal:
        // even 200 is not 201.
        answer(status, R"({"token":"t-1","pin":"4711"})");
        auto r = reg();
        ASSERT_FALSE(r) << status;
        EXPECT_EQ(r.message(), "could not register");
    }
}

TEST_F(RegistrationTest, UnusableCreatedAnswersAreErrors) {
    struct Case {
        const char* name;
        const char* body;
        const char* messagePart;
    } cases[] = {
        {"not JSON", "<html>created</html>", "invalid JSON"},
        {"empty", "", "invalid JSON"},
        {"JSON null", "null", "not an object"},
        {"an array", R"(["t","p"])", "not an object"},
        {"no pin", R"({"token":"t-1"})", "\"pin\""},
        {"no token", R"({"pin":"1"})", "\"token\""},
        {"token of other case only", R"({"TOKEN":"t","pin":"1"})", "\"token\""},
        {"token a number", R"({"token":5,"pin":"1"})", "not a string"},
        {"pin null", R"({"token":"t","pin":null})", "not a string"},
        {"empty token", R"({"token":"","pin":"1"})", "empty token"},
        {"invalid UTF-8", "{\"token\":\"t\xff\",\"pin\":\"1\"}", "invalid JSON"},
    };
    // The "TOKEN" case shows that names must match exactly here, unlike the lookup of
    // ObjectReader, which ignores letter case. Null is likewise no substitute for an object or a
    // string.
    for (const auto& c : cases) {
        answer(201, c.body);
        auto r = reg();
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.message().find(c.messagePart), std::string::npos) << c.name << ": " << r.message();
    }
}

TEST_F(RegistrationTest, AnswerCutMidReadIsAnError) {
    // Only the first five bytes of the body arrive, so a status of 201 alone must not count as a
    // registration.
    setRoutes({HttpsRoute("PUT", "/api/register_new_device/", 201, R"({"token":"t-1","pin":"4711"})").cut(5)});
    EXPECT_FALSE(reg());
}

}  // namespace
}  // namespace velmora::api
