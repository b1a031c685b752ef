/* A small C interface over the object runtime, for clients in other
 * languages: initialise, create an object by name, find the ids of names,
 * invoke with a few plain argument kinds, release, and strings.
 *
 * Every function returns a result code (0 success, negative failure) unless
 * it says otherwise. Objects are dispatch interface pointers with one
 * reference held by the caller, released with al_release. Strings are UTF-8;
 * a string this interface hands out is released with al_string_free.
 * Shipped as the shared object libaudiolib_automation.so. */
#ifndef AL_AUTOMATION_CAPI_H
#define AL_AUTOMATION_CAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    AL_EMPTY = 0,
    AL_INT = 1,    /* i (32-bit) */
    AL_BOOL = 2,   /* i: 0 false, anything else true */
    AL_STRING = 3, /* s: UTF-8, NUL-terminated */
    AL_OBJECT = 4, /* object: a dispatch interface pointer, or null */
    /* With AL_BYREF an argument is passed by reference: after a successful
     * call it holds the value the member returned through it (strings and
     * objects then belong to the caller, as for a result). */
    AL_BYREF = 0x100
};

/* 32-bit values so that the layout is the same for every client. */
typedef struct al_value {
    int32_t kind;
    int32_t i;
    char* s;
    void* object;
} al_value;

enum {
    AL_METHOD = 1,
    AL_PROPERTYGET = 2,
    AL_PROPERTYPUT = 4
};

int32_t al_initialize(void);
void al_uninitialize(void);
/* name: a class name ("Maker.Class" or its versioned form) or a braced
 * class identity. */
int32_t al_create(const char* name, void** object);
int32_t al_get_id(void* object, const char* name, int32_t* dispid);
/* args in call order (first argument first). result may be null; otherwise
 * it is set (AL_EMPTY when the member returns nothing). For AL_PROPERTYPUT
 * the last argument is the value. */
int32_t al_invoke(void* object, int32_t dispid, int32_t flags, al_value* args, int32_t count, al_value* result);
/* Returns the references left. */
uint32_t al_add_ref(void* object);
uint32_t al_release(void* object);
/* Releases what a value holds (string, object) and empties it. */
void al_value_clear(al_value* value);
/* A copy of text made by this interface (null for null). */
char* al_string_alloc(const char* text);
void al_string_free(char* text);
/* The failure of the last call of this thread that returned a result code:
 * returns the code the component reported (for a member that failed, the
 * code it returned rather than the dispatch layer's "exception"), 0 when
 * that call succeeded. With message not null, *message is a copy of what
 * went wrong: the component's own description when it gave one, else the
 * source and the meaning of the code (release it with al_string_free). */
int32_t al_last_error(char** message);
/* The name of the object's interface as its type information gives it
 * ("IDetail"); *name is released with al_string_free. */
int32_t al_get_type_name(void* object, char** name);
/* The properties that read a plain value (integer, boolean, string) with no
 * argument, in the order of the type information, each followed by '\n';
 * released with al_string_free. */
int32_t al_get_property_names(void* object, char** names);

/* Events. The handler is called on the thread that fires the event, with
 * the member's name and dispid and its arguments (plain kinds only; others
 * are AL_EMPTY); what it returns goes back to the component. */
typedef int32_t (*al_event_handler)(void* context, const char* name, int32_t dispid, const al_value* args,
                                    int32_t count);
/* Connects a handler to the object's first connection point (its default
 * event interface). *connection is released with al_disconnect, which stops
 * every call to the handler before it returns; the object is kept alive
 * until then. */
int32_t al_connect(void* object, al_event_handler handler, void* context, void** connection);
int32_t al_disconnect(void* connection);
/* The names of the events of that connection point, each followed by
 * '\n'; released with al_string_free. */
int32_t al_get_event_names(void* object, char** names);

/* Registers or unregisters the module at path (its DllRegisterServer). */
int32_t al_register_module(const char* path);
int32_t al_unregister_module(const char* path);
void al_free_unused_modules(void);

#ifdef __cplusplus
}
#endif

#endif
