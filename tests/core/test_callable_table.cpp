/*
 * Checks engine functions called by name through binding::call, which takes its arguments as typed
 * Values and hands back one typed result. The call helper runs a function, records a failure if
 * the name is refused, and returns the result. Effects are then read back by a second named call
 * or through the plain KT functions, so conversion and stored state are both covered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/callable_table.h"
#include "engine/core/kt_api.h"
#include "tests/support/engine_fixture.h"

namespace {

using binding::Type;
using binding::Value;

class CallableTable : public EngineFixture {
  protected:
    // Arguments come in by value because binding::call may write into them. The vector as the call
    // left it is kept in last_arguments.
    Value call(const std::string& name, std::vector<Value> arguments = {}) {
        Value result;
        EXPECT_TRUE(binding::call(name, arguments, result)) << name;
        last_arguments = std::move(arguments);
        return result;
    }
    std::vector<Value> last_arguments;
};

TEST_F(CallableTable, TextAsNumberArgumentArrivesAsZero) {
    // Text in the drive position converts to 0, so type 3 goes to drive 0 while drive 1 keeps its
    // initial 5.
    const Value r = call("KTSETDISKT", {Value::of_text("one"), Value::of_number(3)});
    EXPECT_EQ(r.type, Type::Number);
    EXPECT_EQ(r.number, 3);
    EXPECT_EQ(KTGETDISKT(0), 3);
    EXPECT_EQ(KTGETDISKT(1), 5);
}

TEST_F(CallableTable, NumbersAreTruncatedAndWrappedToSixteenBits) {
    call("KTSETCHGTI", {Value::of_number(45.9)});
    EXPECT_EQ(KTGETCHGTI(), 45);
    // 65543 wraps to 65543 - 65536 = 7.
    call("KTSETCHGTI", {Value::of_number(65536 + 7)});
    EXPECT_EQ(KTGETCHGTI(), 7);
    // Truncation goes towards zero, so -2.5 gives -2 and not -3.
    call("KTSETCHGTI", {Value::of_number(-2.5)});
    EXPECT_EQ(KTGETCHGTI(), -2);
}

TEST_F(CallableTable, MissingStringArgumentsStoreNothingAndGiveEmptyResults) {
    call("KTSETSETNA", {Value::of_text("daily")});
    const Value r = call("KTSETSETNA", {});
    EXPECT_EQ(r.type, Type::String);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(call("KTGETSETNA").text, "DAILY   ");
    // A number where text is expected counts as a missing text and is not converted to "1".
    EXPECT_EQ(call("ZRTRUENAME", {Value::of_number(1)}).text, "");
    EXPECT_EQ(call("ZRPARSELIS", {}).text, "");
    EXPECT_FALSE(call("ZRMATCHES", {Value::of_text("A.TXT")}).logical);
}

TEST_F(CallableTable, FileDtaIsFortyTwoBytesWithItsZeros) {
    const Value r = call("KT_FILEDTA");
    EXPECT_EQ(r.type, Type::String);
    // The size is compared because a C string comparison would stop at the first zero byte.
    EXPECT_EQ(r.text.size(), 42u);
}

TEST_F(CallableTable, RflushAnswersTwoWhetherInitialisedOrNot) {
    EXPECT_EQ(call("KT_RFLUSH").number, 2);
    ASSERT_EQ(init_engine(), 0);
    EXPECT_EQ(call("KT_RFLUSH").number, 2);
    KT_DEINIT();
}

TEST_F(CallableTable, UnknownNameIsRefused) {
    Value result;
    std::vector<Value> none;
    EXPECT_FALSE(binding::call("KT_NOSUCH", none, result));
    EXPECT_FALSE(binding::has_function("kt_init"));
    EXPECT_TRUE(binding::has_function("ZRBITNOT"));
}

TEST_F(CallableTable, DatesAndLogicalsKeepTheirTypes) {
    const Value set = call("KTSETBEGDA", {Value::of_date("20240229")});
    EXPECT_EQ(set.type, Type::Date);
    EXPECT_EQ(set.text, "20240229");
    EXPECT_EQ(call("KTGETBEGDA").text, "20240229");
    EXPECT_EQ(call("KTSETVERIF", {Value::of_logical(false)}).logical, false);
    EXPECT_FALSE(call("KTGETVERIF").logical);
    EXPECT_EQ(call("ZRBITAND", {Value::of_number(0x30), Value::of_number(0x10)}).number, 0x10);
    // The result echoes the full 300, but the setting is one byte, so the next call reads 300 -
    // 256 = 44.
    EXPECT_EQ(call("KTSETMINSV", {Value::of_number(300)}).number, 300);
    EXPECT_EQ(call("KTGETMINSV").number, 44);
}

TEST_F(CallableTable, SearchRecordVariablesAreFilledInPlace) {
    std::filesystem::create_directories(host_temp() / "dir");
    for (const char* name : {"ONE.TXT", "TWO.TXT"}) {
        FILE* f = std::fopen((host_temp() / "dir" / name).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("x", f);
        std::fclose(f);
    }
    const std::string pattern = dos_path(host_temp() / "dir") + "*.TXT";
    std::vector<Value> first{Value::of_text(pattern), Value::of_number(0), Value::of_text("")};
    Value found;
    ASSERT_TRUE(binding::call("ZRFINDFIRS", first, found));
    ASSERT_TRUE(found.logical);
    ASSERT_EQ(first[2].text.size(), binding::SearchVariableBytes);
    // In a DOS search record the zero-terminated file name starts at offset 30.
    std::vector<std::string> names{std::string(first[2].text.c_str() + 30)};
    // The filled record carries the search position, so it must be handed on to ZRFINDNEXT.
    std::vector<Value> next{first[2]};
    ASSERT_TRUE(binding::call("ZRFINDNEXT", next, found));
    ASSERT_TRUE(found.logical);
    names.push_back(std::string(next[0].text.c_str() + 30));
    // Directory order is not fixed, so the names are sorted before comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ONE.TXT", "TWO.TXT"}));
    // With both files used up the call itself still succeeds, and the end of the search shows in
    // the logical result.
    ASSERT_TRUE(binding::call("ZRFINDNEXT", next, found));
    EXPECT_FALSE(found.logical);
}

} // namespace
