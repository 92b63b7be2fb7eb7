/* The runtime's interface for native extensions (C). An extension is bound
 * by the names of its initializer and finalizer, looked up in the name table
 * that packaging links into the program. */
#ifndef WAGERIN_RUNTIME_EXTENSION_API_H
#define WAGERIN_RUNTIME_EXTENSION_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles. A value handle passed to a function is owned by the
 * runtime and valid only during that call. */
typedef struct RtContext_* RtContext;
typedef struct RtValue_* RtValue;

typedef enum {
    RT_OK = 0,
    RT_TYPE_MISMATCH = 1,    /* the value is not a String */
    RT_INVALID_VALUE = 2,    /* the handle is not a live value */
    RT_INVALID_ARGUMENT = 3, /* a required pointer is null */
    RT_WRONG_THREAD = 4,     /* not during a call of a registered function */
    RT_ILLEGAL_STATE = 5,    /* the context has been disposed */
    RT_NO_MEMORY = 6
} RtResult;

/* A registered function: (context, function data, argument count, arguments)
 * -> a value, or null for none. */
typedef RtValue (*RtFunction)(RtContext ctx, void* functionData, uint32_t argc, RtValue argv[]);

/* One entry of a context's function table. */
typedef struct {
    const uint8_t* name; /* NUL-terminated ASCII */
    void* functionData;
    RtFunction function;
} RtNamedFunction;

typedef void (*RtContextInitializer)(void* extensionData, const uint8_t* contextType, RtContext ctx,
                                     uint32_t* functionCountToSet, const RtNamedFunction** functionsToSet);
typedef void (*RtContextFinalizer)(RtContext ctx);
typedef void (*RtExtensionInitializer)(void** extensionDataToSet, RtContextInitializer* contextInitializerToSet,
                                       RtContextFinalizer* contextFinalizerToSet);
typedef void (*RtExtensionFinalizer)(void* extensionData);

/* Reads a String value as NUL-terminated UTF-8. On failure the outputs are
 * left untouched. The bytes stay valid until the current call returns. */
RtResult RtValueGetUTF8(RtValue value, uint32_t* length, const uint8_t** bytes);

/* Makes a String of `length` bytes (fewer when a NUL byte comes first);
 * length 0 makes the empty String. Only during a call of a registered
 * function. */
RtResult RtValueNewUTF8(uint32_t length, const uint8_t* bytes, RtValue* value);

/* Queues a status event for the context. Copies both texts before it
 * returns; callable from any thread; refused for a disposed context or a
 * null text. Events reach the context's listeners on the main thread, in the
 * order queued. */
RtResult RtDispatchStatusEvent(RtContext ctx, const uint8_t* code, const uint8_t* level);

/* The name table that packaging generates from the extension descriptor:
 * {name, function} pairs ended by {NULL, NULL}. */
typedef struct {
    const char* name;
    void (*function)(void);
} RtNameTableEntry;

#ifdef __cplusplus
}
#endif

#endif
