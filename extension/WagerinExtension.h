#pragma once
// The extension's entry points, bound by name through the runtime's name
// table: the extension descriptor names the initializer and the finalizer.
#include "runtime/extension_api.h"

#ifdef __cplusplus
extern "C" {
#endif

void WagerinExtensionInitializer(void** extensionDataToSet, RtContextInitializer* contextInitializerToSet,
                                 RtContextFinalizer* contextFinalizerToSet);
void WagerinExtensionFinalizer(void* extensionData);

void WagerinContextInitializer(void* extensionData, const uint8_t* contextType, RtContext ctx,
                               uint32_t* functionCountToSet, const RtNamedFunction** functionsToSet);
void WagerinContextFinalizer(RtContext ctx);

#ifdef __cplusplus
}
#endif
