// A small test class for the runtime's tests: one dual interface whose
// members use every argument kind the runtime passes, an event interface and
// a connection point, and rich-error support. Built both into the test
// program (for in-process tests) and into the test module (for creation
// through the registry).
#pragma once

#include "platform/automation/connection.h"
#include "platform/automation/dispatch_impl.h"
#include "platform/automation/module.h"
#include "platform/automation/object.h"

extern const IID IID_ICalc;
extern const IID IID_ICalcEvents;
extern const CLSID CLSID_Calc;
extern const GUID LIBID_CalcLib;

struct ICalc : IDispatch {
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;                                    // 1
    virtual HRESULT Concat(BSTR a, BSTR b, BSTR* joined) = 0;                              // 2
    virtual HRESULT Negate(VARIANT_BOOL v, VARIANT_BOOL* result) = 0;                      // 3
    virtual HRESULT Widen(SHORT s, LONG* result) = 0;                                      // 4
    virtual HRESULT Split(BSTR text, LONG* length, BSTR* head, VARIANT_BOOL* empty) = 0;   // 5
    virtual HRESULT Twice(LONG* value) = 0;                                                // 6 (in/out)
    virtual HRESULT get_Name(BSTR* name) = 0;                                              // 10
    virtual HRESULT put_Name(BSTR name) = 0;                                               // 10
    virtual HRESULT get_Self(IDispatch** self) = 0;                                        // 11
    virtual HRESULT SameObject(IUnknown* other, VARIANT_BOOL* same) = 0;                   // 12
    virtual HRESULT Fail() = 0;                                                            // 13
    virtual HRESULT Describe(LONG kind, VARIANT* value) = 0;                               // 14
    virtual HRESULT Fire() = 0;                                                            // 15
    virtual HRESULT get_Live(LONG* objects) = 0;                                           // 16
    // Eight parameters: the last ones travel on the stack.
    virtual HRESULT Mix(SHORT a, LONG b, VARIANT_BOOL c, BSTR d, SHORT e, LONG f, VARIANT_BOOL g, LONG* out) = 0;  // 17
};

namespace calc {

automation::TypeLibInfo typeLibrary();
extern const char* const kRegistrationScript;  // resource 101
// The module description: the class, its script, the type library.
const automation::ModuleDesc& moduleDesc();

class CCalc : public automation::DispatchImpl<ICalc, IID_ICalc>,
              public automation::ConnectionPointContainerImpl,
              public automation::SupportErrorInfoImpl<IID_ICalc>,
              public automation::ObjectBase {
public:
    CCalc();
    static std::span<const automation::InterfaceEntry> interfaces();

    HRESULT Add(LONG a, LONG b, LONG* sum) override;
    HRESULT Concat(BSTR a, BSTR b, BSTR* joined) override;
    HRESULT Negate(VARIANT_BOOL v, VARIANT_BOOL* result) override;
    HRESULT Widen(SHORT s, LONG* result) override;
    HRESULT Split(BSTR text, LONG* length, BSTR* head, VARIANT_BOOL* empty) override;
    HRESULT Twice(LONG* value) override;
    HRESULT get_Name(BSTR* name) override;
    HRESULT put_Name(BSTR name) override;
    HRESULT get_Self(IDispatch** self) override;
    HRESULT SameObject(IUnknown* other, VARIANT_BOOL* same) override;
    HRESULT Fail() override;
    HRESULT Describe(LONG kind, VARIANT* value) override;
    HRESULT Fire() override;
    HRESULT get_Live(LONG* objects) override;
    HRESULT Mix(SHORT a, LONG b, VARIANT_BOOL c, BSTR d, SHORT e, LONG f, VARIANT_BOOL g, LONG* out) override;

    ~CCalc();

private:
    automation::ConnectionPoint events_;
    BSTR name_ = nullptr;
};

}  // namespace calc
