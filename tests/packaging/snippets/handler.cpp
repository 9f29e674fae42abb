// The frame that the guide's fragments are compiled in, one at a time: the
// body of a member function of a service, as in the examples, with the
// names that the fragments use and do not declare themselves.
#include <kestle/IKestle.h>
#include <kestle/IServiceDirectory.h>
#include <kestle/Parcel.h>
#include <kestle/RefBase.h>
#include <kestle/Status.h>
#include <kestle/String16.h>
#include <kestle/String8.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace {

constexpr const char* kCounterInterface = "kestle.example.ICounter";
constexpr uint32_t kCounterAdd = 1;
constexpr std::chrono::milliseconds kCounterDeadline(2000);

class Frame : public kestle::LocalKestle {
  public:
    Frame() : LocalKestle(kestle::String16("x.IFrame")) {}
    kestle::status_t fragment();

  protected:
    kestle::status_t onTransact(uint32_t, const kestle::Parcel&, kestle::Parcel*,
                                uint32_t) override {
        return fragment();
    }

  private:
    kestle::String16 mCounterName{"example.counter"};
    int32_t amount = 1;
    kestle::sp<kestle::IServiceDirectory> directory = kestle::defaultServiceManager();
    kestle::sp<kestle::IKestle> counter;
    kestle::sp<kestle::IKestle> dependency;
    uint32_t code = 1;
    kestle::Parcel data;
    kestle::Parcel reply;
    kestle::status_t status = kestle::OK;
};

kestle::status_t Frame::fragment() {
    // SNIPPET
    return status;
}

}  // namespace

int main() {
    return kestle::makeStrong<Frame>() == nullptr;
}
