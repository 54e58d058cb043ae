// The exchange library called directly from C++, without Python: the same
// link and device command that the module runs, so that the library's own
// share can be told apart from the binding's.
#include <memory>

#include "RS485ImplFactory.h"
#include "client_common.h"

namespace {

int askWord(void* ctx) {
    auto* link = static_cast<BaseRS485*>(ctx);
    try {
        return link->askWord(5, static_cast<AWord>(16)) != 0x1234;
    } catch (const std::exception&) {
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = bench_path(argc, argv);
    std::unique_ptr<BaseRS485> link(RS485ImplFactory(path, 115).create());
    return bench_main(argc, argv, askWord, link.get());
}
