// The C interface, as a client in another language drives it.
#include "platform/automation/capi.h"

#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/automation/module_exports.h"
#include "platform/automation/types.h"
#include "testing/temp_dir.h"

namespace {

// Gives each test a registry path in its own temporary directory and a fresh AlTest.Calc object,
// on which calc_ holds one reference.
class CInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("AUDIOLIB_REGISTRY", dir_.file("registry").c_str(), 1);
        // The environment variable has to be set before this first call that needs the registry. A
        // failed assertion in SetUp skips the test body but not TearDown, which is why TearDown
        // checks calc_ for null.
        ASSERT_EQ(al_register_module(AL_TEST_MODULE), S_OK);
        ASSERT_EQ(al_initialize(), S_OK);
        ASSERT_EQ(al_create("AlTest.Calc", &calc_), S_OK);
        ASSERT_NE(calc_, nullptr);
    }
    void TearDown() override
    {
        // The object goes first, so that its module is no longer in use when unused modules are
        // freed, and the runtime is shut down last.
        if (calc_) al_release(calc_);
        al_free_unused_modules();
        al_uninitialize();
        ::unsetenv("AUDIOLIB_REGISTRY");
    }
    // Looks up a member of calc_. It uses EXPECT because ASSERT works only in functions returning
    // void; after a failed lookup the test goes on with whatever d holds, -99 if it was not
    // written.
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
// The value only borrows the text, so it must not be passed to al_value_clear, which would free
// it.
al_value text(const char* s) { return al_value{AL_STRING, 0, const_cast<char*>(s), nullptr}; }

}  // namespace

TEST_F(CInterfaceTest, InvokesByNameWithPlainArguments)
{
    al_value args[2] = {integer(40), integer(2)};
    al_value r;
    ASSERT_EQ(al_invoke(calc_, id("add"), AL_METHOD, args, 2, &r), S_OK);
    EXPECT_EQ(r.kind, AL_INT);
    EXPECT_EQ(r.i, 42);

    // A sum is the same in either order, so this call is the one that shows the first argument
    // arriving first: swapped, the result would begin with the sharp s.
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
    // The new value is the only argument of a property put, and the result may be null because
    // nothing is returned.
    ASSERT_EQ(al_invoke(calc_, id("Name"), AL_PROPERTYPUT, &name, 1, nullptr), S_OK);
    ASSERT_EQ(al_invoke(calc_, id("Name"), AL_PROPERTYGET, nullptr, 0, &r), S_OK);
    EXPECT_STREQ(r.s, "mine");
    al_value_clear(&r);

    // Objects go out and back in.
    ASSERT_EQ(al_invoke(calc_, id("Self"), AL_PROPERTYGET, nullptr, 0, &r), S_OK);
    ASSERT_EQ(r.kind, AL_OBJECT);
    // Copying the struct moves the object reference from r to self, as r is overwritten by the
    // next call; only self is cleared afterwards.
    al_value self = r;
    ASSERT_EQ(al_invoke(calc_, id("SameObject"), AL_METHOD, &self, 1, &r), S_OK);
    EXPECT_EQ(r.i, 1);
    al_value_clear(&self);

    // Outs by reference.
    al_value split[3] = {text("one two"), {AL_INT | AL_BYREF, 0, nullptr, nullptr},
                         {AL_STRING | AL_BYREF, 0, nullptr, nullptr}};
    ASSERT_EQ(al_invoke(calc_, id("split"), AL_METHOD, split, 3, &r), S_OK);
    // The kind keeps its AL_BYREF flag after the call, so a client has to mask it out before
    // comparing with a plain kind.
    EXPECT_EQ(split[1].kind, AL_INT | AL_BYREF);
    EXPECT_EQ(split[1].i, 7);
    EXPECT_STREQ(split[2].s, "one");
    // Only this element is cleared: the first borrows a literal and the second is an integer.
    al_value_clear(&split[2]);
    // A by-reference argument also carries a value in: 21 goes in and 42 comes back in the same
    // field.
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
    // The result is set to empty on failure too, so a client never reads a leftover value.
    EXPECT_EQ(r.kind, AL_EMPTY);
    al_value bad[2] = {text("x"), integer(1)};
    EXPECT_EQ(al_invoke(calc_, id("add"), AL_METHOD, bad, 2, &r), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(al_invoke(calc_, 999, AL_METHOD, nullptr, 0, &r), DISP_E_MEMBERNOTFOUND);
    // The call returns the dispatch layer's code; the code the member itself returned is available
    // only through al_last_error, as the next test shows.
    EXPECT_EQ(al_invoke(calc_, id("Fail"), AL_METHOD, nullptr, 0, &r), DISP_E_EXCEPTION);
    // 77 is none of the declared kinds, so the interface rejects the argument itself with
    // E_INVALIDARG.
    al_value strange = {77, 0, nullptr, nullptr};
    EXPECT_EQ(al_invoke(calc_, id("negate"), AL_METHOD, &strange, 1, &r), E_INVALIDARG);
    // Starts as a pointer that is not null, to show that a failed al_create resets it.
    void* obj = reinterpret_cast<void*>(1);
    EXPECT_EQ(al_create("AlTest.Nothing", &obj), CO_E_CLASSSTRING);
    EXPECT_EQ(obj, nullptr);
    // A well-formed identity that nobody registered gives a different code from an unknown class
    // name.
    EXPECT_EQ(al_create("{0BADC0DE-0001-0002-0304-05060708090A}", &obj), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(al_register_module("/no/such/module.so"), CO_E_DLLNOTFOUND);
    EXPECT_EQ(al_register_module(AL_TEST_MODULE_NOENTRY), CO_E_ERRORINDLL);
}

// The message and code of the last failure, as a client shows them.
std::pair<int32_t, std::string> lastError()
{
    char* message = nullptr;
    const int32_t code = al_last_error(&message);
    // The message may be null, and al_string_free accepts null as well.
    std::string text = message ? message : "";
    al_string_free(message);
    return {code, text};
}

TEST_F(CInterfaceTest, TheLastErrorCarriesTheComponentsCodeAndAMessage)
{
    al_value r;
    // id() records a success of its own, but as an argument it is evaluated before al_invoke runs,
    // so the failure is what remains recorded.
    ASSERT_EQ(al_invoke(calc_, id("Fail"), AL_METHOD, nullptr, 0, &r), DISP_E_EXCEPTION);
    // The component gave no description, so the message consists of the source, ICalc, and the
    // meaning of E_FAIL.
    EXPECT_EQ(lastError(), std::make_pair(E_FAIL, std::string("ICalc: unspecified failure")));
    int32_t d = 0;
    EXPECT_EQ(al_get_id(calc_, "NoSuchMember", &d), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(lastError(), std::make_pair(DISP_E_UNKNOWNNAME, std::string("unknown name")));
    void* obj = nullptr;
    EXPECT_EQ(al_create("AlTest.Nothing", &obj), CO_E_CLASSSTRING);
    EXPECT_EQ(lastError().first, CO_E_CLASSSTRING);
    EXPECT_EQ(al_register_module("/no/such/module.so"), CO_E_DLLNOTFOUND);
    // Only the path is looked for, which leaves the rest of the wording free to change.
    EXPECT_NE(lastError().second.find("/no/such/module.so"), std::string::npos) << lastError().second;
    // A call that succeeds clears it.
    EXPECT_EQ(al_get_id(calc_, "Add", &d), S_OK);
    EXPECT_EQ(lastError(), std::make_pair(0, std::string()));
}

TEST_F(CInterfaceTest, TypeNameAndPlainProperties)
{
    char* text = nullptr;
    // The caller owns each returned string, so text is freed before the next call reuses the
    // pointer.
    ASSERT_EQ(al_get_type_name(calc_, &text), S_OK);
    EXPECT_STREQ(text, "ICalc");
    al_string_free(text);
    // Self (an object) is not a plain value; Name and Live are.
    ASSERT_EQ(al_get_property_names(calc_, &text), S_OK);
    EXPECT_STREQ(text, "Name\nLive\n");
    al_string_free(text);
    ASSERT_EQ(al_get_event_names(calc_, &text), S_OK);
    EXPECT_STREQ(text, "Ping\n");
    al_string_free(text);
}

// Passed as the handler's context: it collects the name and dispid of each event in order.
struct Heard {
    std::vector<std::pair<std::string, int32_t>> events;
    void* connection = nullptr;  // disconnected from inside the handler when set
};

int32_t hear(void* context, const char* name, int32_t dispid, const al_value*, int32_t count)
{
    auto* h = static_cast<Heard*>(context);
    h->events.emplace_back(name, dispid);
    EXPECT_EQ(count, 0);
    if (h->connection) {
        // The pointer is cleared before the disconnect, so the handler cannot disconnect the same
        // connection twice. The call comes while Sink::Invoke holds its lock, which only a
        // recursive lock allows.
        EXPECT_EQ(al_disconnect(std::exchange(h->connection, nullptr)), S_OK);
    }
    return S_OK;
}

TEST_F(CInterfaceTest, EventsReachAConnectedHandlerUntilItDisconnects)
{
    Heard heard;
    void* connection = nullptr;
    ASSERT_EQ(al_connect(calc_, hear, &heard, &connection), S_OK);
    ASSERT_NE(connection, nullptr);
    al_value r;
    ASSERT_EQ(al_invoke(calc_, id("Fire"), AL_METHOD, nullptr, 0, &r), S_OK);
    ASSERT_EQ(al_invoke(calc_, id("Fire"), AL_METHOD, nullptr, 0, &r), S_OK);
    EXPECT_EQ(heard.events, (std::vector<std::pair<std::string, int32_t>>{{"Ping", 1}, {"Ping", 1}}));
    // The connection holds a reference on the object until it is disconnected.
    EXPECT_EQ(al_add_ref(calc_), 3u);
    // The count of 3 was one reference from al_create, one from the connection and the one just
    // added; giving that back leaves 2.
    EXPECT_EQ(al_release(calc_), 2u);
    ASSERT_EQ(al_disconnect(connection), S_OK);
    ASSERT_EQ(al_invoke(calc_, id("Fire"), AL_METHOD, nullptr, 0, &r), S_OK);
    // Still the two events from before: the third Fire came after the disconnect.
    EXPECT_EQ(heard.events.size(), 2u);

    // A handler may disconnect itself while it is being called.
    ASSERT_EQ(al_connect(calc_, hear, &heard, &heard.connection), S_OK);
    // al_connect stored the connection in heard.connection, so the first Fire is heard, making
    // three events, and disconnects; the second is no longer heard.
    ASSERT_EQ(al_invoke(calc_, id("Fire"), AL_METHOD, nullptr, 0, &r), S_OK);
    ASSERT_EQ(al_invoke(calc_, id("Fire"), AL_METHOD, nullptr, 0, &r), S_OK);
    EXPECT_EQ(heard.events.size(), 3u);
    EXPECT_EQ(heard.connection, nullptr);

    // connection still holds the pointer released above, so the null afterwards shows that
    // al_connect resets it before it checks the handler.
    EXPECT_EQ(al_connect(calc_, nullptr, &heard, &connection), E_POINTER);
    EXPECT_EQ(connection, nullptr);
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
    // RTLD_NOW makes an unresolved function fail here and not at its first use; RTLD_LOCAL keeps
    // the library's symbols out of the global scope.
    void* h = ::dlopen(AL_CAPI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << ::dlerror();
    for (const char* name : {"al_initialize", "al_create", "al_get_id", "al_invoke", "al_release", "al_string_alloc",
                             "al_string_free", "al_last_error", "al_get_type_name", "al_get_property_names",
                             "al_connect", "al_disconnect", "al_get_event_names"})
        EXPECT_NE(::dlsym(h, name), nullptr) << name;
    // The runtime inside is private to the library.
    EXPECT_EQ(::dlsym(h, "SysAllocString"), nullptr);
    ::dlclose(h);
}
