// A program of one's own that links the extension and the runtime and binds
// the extension by the name table generated from its descriptor: what a host
// other than WagerinAirHost starts with.
//
//   wagerin-example-binding <extension.xml>
#include <iostream>

#include "platform/core/main_loop.h"
#include "runtime/runtime.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: wagerin-example-binding <extension.xml>\n";
        return 2;
    }
    platform::initMainThread();
    try {
        rt::Runtime runtime(wagerinRuntimeNameTable);
        const auto descriptor = rt::ExtensionDescriptor::fromFile(argv[1]);
        runtime.loadExtension(descriptor);
        std::cout << "Extension " << descriptor.id << " bound by " << descriptor.initializer << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "wagerin-example-binding: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
