// The C interface, as a client in another language drives it.
#include "platform/automation/capi.h"

#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/automation/module_exports.h"
#include "platform/automation/types.h"
#include "testing/temp_dir.h"

namespace {

class CInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("AUDIOLIB_REGISTRY", dir_.file("registry").c_str(), 1);
        ASSERT_EQ(al_register_module(AL_TEST_MODULE), S_OK);
        ASSERT_EQ(al_initialize(), S_OK);
        ASSERT_EQ(al_create("AlTest.Calc", &calc_), S_OK);
        ASSERT_NE(calc_, nullptr);
    }
    void TearDown() override
    {
        if (calc_) al_release(calc_);
        al_free_unused_modules();
        al_uninitialize();
        ::unsetenv("AUDIOLIB_REGISTRY");
    }
    int32_t id(const char* name)
    {
        int32_t d = -99;
        EXPECT_EQ(al_get_id(calc_, name, &d), S_OK) << name;
        return d;
    }

    testing_support::TempDir dir_;
    void* calc_ = nullptr;
};

al_value integer(int32_t i) { return al_value{AL_INT, i, nullptr, nullptr}; }
al_value text(const char* s) { return al_value{AL_STRING, 0, const_cast<char*>(s), nullptr}; }

}  // namespace

TEST_F(CInterfaceTest, InvokesByNameWithPlainArguments)
{
    al_value args[2] = {integer(40), integer(2)};
    al_value r;
    ASSERT_EQ(al_invoke(calc_, id("add"), AL_METHOD, args, 2, &r), S_OK);
    EXPECT_EQ(r.kind, AL_INT);
    EXPECT_EQ(r.i, 42);

    al_value words[2] = {text("gr\xc3\xbc"), text("\xc3\x9f")};
    ASSERT_EQ(al_invoke(calc_, id("Concat"), AL_METHOD, words, 2, &r), S_OK);
    ASSERT_EQ(r.kind, AL_STRING);
    EXPECT_STREQ(r.s, "gr\xc3\xbc\xc3\x9f");  // UTF-8 both ways
    al_value_clear(&r);

    al_value flag = {AL_BOOL, 1, nullptr, nullptr};
    ASSERT_EQ(al_invoke(calc_, id("negate"), AL_METHOD, &flag, 1, &r), S_OK);
    EXPECT_EQ(r.kind, AL_BOOL);
    EXPECT_EQ(r.i, 0);

    al_value name = text("mine");
    ASSERT_EQ(al_invoke(calc_, id("Name"), AL_PROPERTYPUT, &name, 1, nullptr), S_OK);
    ASSERT_EQ(al_invoke(calc_, id("Name"), AL_PROPERTYGET, nullptr, 0, &r), S_OK);
    EXPECT_STREQ(r.s, "mine");
    al_value_clear(&r);

    // Objects go out and back in.
    ASSERT_EQ(al_invoke(calc_, id("Self"), AL_PROPERTYGET, nullptr, 0, &r), S_OK);
    ASSERT_EQ(r.kind, AL_OBJECT);
    al_value self = r;
    ASSERT_EQ(al_invoke(calc_, id("SameObject"), AL_METHOD, &self, 1, &r), S_OK);
    EXPECT_EQ(r.i, 1);
    al_value_clear(&self);

    // Outs by reference.
    al_value split[3] = {text("one two"), {AL_INT | AL_BYREF, 0, nullptr, nullptr},
                         {AL_STRING | AL_BYREF, 0, nullptr, nullptr}};
    ASSERT_EQ(al_invoke(calc_, id("split"), AL_METHOD, split, 3, &r), S_OK);
    EXPECT_EQ(split[1].kind, AL_INT | AL_BYREF);
    EXPECT_EQ(split[1].i, 7);
    EXPECT_STREQ(split[2].s, "one");
    al_value_clear(&split[2]);
    al_value twice = {AL_INT | AL_BYREF, 21, nullptr, nullptr};
    ASSERT_EQ(al_invoke(calc_, id("Twice"), AL_METHOD, &twice, 1, nullptr), S_OK);
    EXPECT_EQ(twice.i, 42);
}

TEST_F(CInterfaceTest, ErrorsAreResultCodes)
{
    int32_t d = 0;
    EXPECT_EQ(al_get_id(calc_, "NoSuchMember", &d), DISP_E_UNKNOWNNAME);
    al_value one = integer(1);
    al_value r;
    EXPECT_EQ(al_invoke(calc_, id("add"), AL_METHOD, &one, 1, &r), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(r.kind, AL_EMPTY);
    al_value bad[2] = {text("x"), integer(1)};
    EXPECT_EQ(al_invoke(calc_, id("add"), AL_METHOD, bad, 2, &r), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(al_invoke(calc_, 999, AL_METHOD, nullptr, 0, &r), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(al_invoke(calc_, id("Fail"), AL_METHOD, nullptr, 0, &r), DISP_E_EXCEPTION);
    al_value strange = {77, 0, nullptr, nullptr};
    EXPECT_EQ(al_invoke(calc_, id("negate"), AL_METHOD, &strange, 1, &r), E_INVALIDARG);
    void* obj = reinterpret_cast<void*>(1);
    EXPECT_EQ(al_create("AlTest.Nothing", &obj), CO_E_CLASSSTRING);
    EXPECT_EQ(obj, nullptr);
    EXPECT_EQ(al_create("{0BADC0DE-0001-0002-0304-05060708090A}", &obj), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(al_register_module("/no/such/module.so"), CO_E_DLLNOTFOUND);
    EXPECT_EQ(al_register_module(AL_TEST_MODULE_NOENTRY), CO_E_ERRORINDLL);
}

TEST_F(CInterfaceTest, StringsAndReferences)
{
    char* s = al_string_alloc("copy me");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "copy me");
    al_string_free(s);
    EXPECT_EQ(al_string_alloc(nullptr), nullptr);
    al_string_free(nullptr);
    EXPECT_EQ(al_add_ref(calc_), 2u);
    EXPECT_EQ(al_release(calc_), 1u);
}

TEST(CInterfaceLibrary, ExportsOnlyItsFunctions)
{
    void* h = ::dlopen(AL_CAPI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << ::dlerror();
    for (const char* name : {"al_initialize", "al_create", "al_get_id", "al_invoke", "al_release", "al_string_alloc",
                             "al_string_free"})
        EXPECT_NE(::dlsym(h, name), nullptr) << name;
    // The runtime inside is private to the library.
    EXPECT_EQ(::dlsym(h, "SysAllocString"), nullptr);
    ::dlclose(h);
}
