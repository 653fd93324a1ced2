// The game patches on a synthetic eboot: the guest program holds every patch site inside a small
// function of its own. The image is read by the boot-image reader, the build is identified from
// an analysis.json that names the image's own digest, and the guest functions run before and
// after patching, so each hook is seen changing what the game computes.
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <sys/mman.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/game/game_build.h"
#include "runtime/game/game_patches.h"
#include "runtime/game/intro_skip.h"
#include "runtime/game/patch_sites.h"
#include "runtime/loader/boot_image.h"
#include "runtime/settings/settings_store.h"
#include "tests/common/temp_folder.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint64_t kPage = 4096;
constexpr int32_t kAspect4x3 = 2880;

// The order of the guest's site table.
enum Function : int {
    kScreenA, kScreenB, kRenderDevice, kRenderDeviceSite, kViewStore, kViewSite1, kViewLoad,
    kViewSite2, kAspectValue, kAspectSite, kDrawView, kCameraCallA, kCameraCallB, kProjection,
    kScreenName, kClockSlot, kFunctionCount
};

// What the projection saw at one camera call.
struct CameraCall {
    float values[4];  // a, b, c, d
    uint8_t pad0[16];
    uint64_t registers[13];  // rax, rcx, rsi, rdi, r8..r11, rbx, r12..r15
    uint8_t ymm4[32];
    uint8_t xmm8[16];
    uint8_t pad1[8];
};
static_assert(offsetof(CameraCall, registers) == 32 && offsetof(CameraCall, ymm4) == 136 &&
              offsetof(CameraCall, xmm8) == 168 && sizeof(CameraCall) == 192);

struct CameraOut {
    CameraCall at_a;
    CameraCall at_b;
};

struct Camera {
    uint8_t bytes[0x14];
    float scale;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text;
    char hex[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof(hex), "%02x", digest[i]);
        text += hex;
    }
    return text;
}

uint32_t Bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// The synthetic eboot mapped as the runtime maps it: the memory image, then the patch page.
class PatchedImage {
public:
    PatchedImage() {
        BootImage image;
        read_boot_image(GAME_PATCH_GUEST_IMAGE, false, kPage, &image);
        image_size_ = image.image_size;
        image_bytes_ = (image_size_ + kPage - 1) / kPage * kPage;
        void* area = mmap(nullptr, image_bytes_ + kPage, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(area, MAP_FAILED);
        base_ = static_cast<uint8_t*>(area);
        read_boot_image_memory(&image, base_);
        // _start is "lea rax, [rip + site_table]; ret".
        const uint8_t* entry = base_ + image.entry_offset;
        int32_t displacement = 0;
        std::memcpy(&displacement, entry + 3, sizeof(displacement));
        const uint8_t* table = entry + 7 + displacement;
        for (int i = 0; i < kFunctionCount; ++i) {
            int32_t from_entry = 0;
            std::memcpy(&from_entry, table + 4 * i, sizeof(from_entry));
            offsets_[i] = image.entry_offset + from_entry;
        }
    }
    ~PatchedImage() { munmap(base_, image_bytes_ + kPage); }

    uint8_t* base() const { return base_; }
    uint64_t size() const { return image_size_; }
    uint8_t* patch_page() const { return base_ + image_bytes_; }
    uint64_t offset(Function f) const { return offsets_[f]; }

    KnownBuild Build(const char* digest) const {
        KnownBuild build{};
        build.digest = digest;
        build.version_label = "99.99";
        build.screen_manager_a = offsets_[kScreenA];
        build.screen_manager_b = offsets_[kScreenB];
        build.clock_pointer = offsets_[kClockSlot];
        build.render_device_site = offsets_[kRenderDeviceSite];
        build.camera_call_a = offsets_[kCameraCallA];
        build.camera_call_b = offsets_[kCameraCallB];
        build.projection_function = offsets_[kProjection];
        build.aspect_site = offsets_[kAspectSite];
        build.view_site_1 = offsets_[kViewSite1];
        build.view_site_2 = offsets_[kViewSite2];
        return build;
    }

    void Executable(bool on) {
        mprotect(base_, image_bytes_ + kPage, on ? PROT_READ | PROT_EXEC : PROT_READ | PROT_WRITE);
    }

    template <typename Fn>
    Fn At(Function f) const {
        return reinterpret_cast<Fn>(base_ + offsets_[f]);
    }

    std::vector<uint8_t> Bytes() const { return {base_, base_ + image_bytes_ + kPage}; }

private:
    uint8_t* base_ = nullptr;
    uint64_t image_size_ = 0;
    uint64_t image_bytes_ = 0;
    uint64_t offsets_[kFunctionCount] = {};
};

// The settings the patches read, put back after each test.
class GamePatches : public ::testing::Test {
protected:
    void SetUp() override {
        reset_game_patches_for_test();
        digest_ = Sha256Hex(ReadFile(GAME_PATCH_GUEST_IMAGE));
        build_ = image_.Build(digest_.c_str());
        std::ofstream(folder_.path() / "analysis.json")
            << "{\n  \"source_sha256\": \"" << digest_ << "\"\n}\n";
        SetSettings(kAspect4x3, 1);
    }
    void TearDown() override {
        SetSettings(kAspectWidth16x9, 1);
        set_known_game_builds_for_test({});
        reset_game_patches_for_test();
    }

    static void SetSettings(int32_t aspect_width, int32_t render_resolution) {
        GetSettingsStore().aspect_width.store(aspect_width);
        GetSettingsStore().render_resolution.store(render_resolution);
    }

    // Selects the synthetic build the way the start-up does.
    void Identify() {
        set_known_game_builds_for_test({&build_, 1});
        testing::internal::CaptureStdout();
        identify_game_build("CUSA00000", "01.00", "", (folder_.path() / "boot-linked.bin").c_str());
        EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("(known build 99.99)\n"));
    }

    std::string Patch() {
        testing::internal::CaptureStdout();
        apply_game_patches(image_.base(), image_.size(), image_.patch_page(), kPage);
        return testing::internal::GetCapturedStdout();
    }

    static uint64_t Key() {
        return uint64_t(uint32_t(GetRenderWidth())) | uint64_t(uint32_t(GetRenderHeight())) << 32;
    }

    TempFolder folder_;
    PatchedImage image_;
    std::string digest_;
    KnownBuild build_{};
};

using ScreenMethod = uint64_t (*)(uint64_t manager);
using RenderDevice = uint64_t (*)(const uint64_t* source, uint64_t* device);
using ViewStore = float (*)(uint64_t key, const uint32_t* r12_value, float value, int* flags_kept);
using ViewLoad = float (*)(float value);
using AspectValue = uint32_t (*)(uint64_t key, float value);
using DrawView = void (*)(uint64_t key, CameraOut* out, Camera* camera);

// What the guest computes through every site, for one view key.
struct Computed {
    uint64_t screen_a = 0, screen_b = 0;
    uint64_t device_value = 0, device_loaded = 0;
    float stored = 0, stored_zero_r12 = 0;
    int flags_kept = 0;
    float loaded = 0;
    uint32_t aspect_bits = 0;
    CameraOut camera_out{};
    float camera_scale = 0;
};

Computed RunGuest(const PatchedImage& image, uint64_t key) {
    Computed c;
    c.screen_a = image.At<ScreenMethod>(kScreenA)(0x5000);
    c.screen_b = image.At<ScreenMethod>(kScreenB)(0x6000);
    const uint64_t source = 0x0123456789ABCDEF;
    uint64_t device[2] = {0, 0};
    c.device_loaded = image.At<RenderDevice>(kRenderDevice)(&source, device);
    c.device_value = device[1];
    const uint32_t nonzero = 1, zero = 0;
    c.stored = image.At<ViewStore>(kViewStore)(key, &nonzero, 1.25f, &c.flags_kept);
    int ignored = 0;
    c.stored_zero_r12 = image.At<ViewStore>(kViewStore)(key, &zero, 1.25f, &ignored);
    c.loaded = image.At<ViewLoad>(kViewLoad)(1.5f);
    c.aspect_bits = image.At<AspectValue>(kAspectValue)(key, 1.25f);
    Camera camera{};
    camera.scale = 2.0f;
    image.At<DrawView>(kDrawView)(key, &c.camera_out, &camera);
    c.camera_scale = camera.scale;
    return c;
}

void ExpectRegistersKept(const CameraCall& out) {
    const uint64_t expected[13] = {0x0A0A0A0A0A0A0A0A, 0x0C0C0C0C0C0C0C0C, 0x5151515151515151,
                                   reinterpret_cast<uint64_t>(&out), 0x0808080808080808,
                                   0x0909090909090909, 0x1010101010101010, 0x1111111111111111,
                                   0x0B0B0B0B0B0B0B0B, 0x1212121212121212, 0x1313131313131313,
                                   0x1414141414141414, 0x1515151515151515};
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(out.registers[i], expected[i]) << "register word " << i;
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(Bits(reinterpret_cast<const float*>(out.ymm4)[i]), 0x40490FDBu) << "ymm4 lane " << i;
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Bits(reinterpret_cast<const float*>(out.xmm8)[i]), 0x40490FDBu) << "xmm8 lane " << i;
    }
}

TEST_F(GamePatches, HooksChangeWhatTheGameComputes) {
    const uint64_t key = Key();
    ASSERT_EQ(key, uint64_t{1920} | uint64_t{1440} << 32);  // 4:3 at 1080p
    const float x = 0.75f;

    image_.Executable(true);
    const Computed before = RunGuest(image_, key);
    image_.Executable(false);
    EXPECT_EQ(before.device_value, 0x0123456789ABCDEFu);
    EXPECT_EQ(before.stored, 1.25f);
    EXPECT_EQ(before.loaded, 1.5f);
    EXPECT_EQ(before.aspect_bits, Bits(1.25f));
    EXPECT_EQ(before.camera_scale, 2.0f);
    EXPECT_EQ(before.camera_out.at_a.values[0], 0.5f);

    Identify();
    EXPECT_EQ(check_aspect_patch_sites(image_.base(), image_.size(), kAspect4x3), 1);
    const std::string out = Patch();
    EXPECT_EQ(out,
              "Render: the game renders at 1920x1440\n"
              "Render: the cameras keep 16:9's width and show 33% more height\n");
    image_.Executable(true);
    const Computed after = RunGuest(image_, key);
    const Computed other_view = RunGuest(image_, key + 1);
    image_.Executable(false);

    // Screen hooks: the manager is recorded, the method runs on.
    EXPECT_EQ(after.screen_a, 0x5001u);
    EXPECT_EQ(after.screen_b, 0x6002u);
    EXPECT_EQ(game_screen_manager(), 0x6000u);
    // Render device: the render size instead of the game's value, which rax still holds.
    EXPECT_EQ(after.device_value, key);
    EXPECT_EQ(after.device_loaded, 0x0123456789ABCDEFu);
    // The main view's stored aspect is 16:9; flags survive the hook.
    EXPECT_FLOAT_EQ(after.stored, 16.0f / 9.0f);
    EXPECT_EQ(after.flags_kept, 1);
    EXPECT_EQ(after.stored_zero_r12, 1.25f);
    EXPECT_EQ(other_view.stored, 1.25f);
    // The view value is scaled by 1/x for every view.
    EXPECT_FLOAT_EQ(after.loaded, 1.5f / x);
    EXPECT_FLOAT_EQ(other_view.loaded, 1.5f / x);
    // The aspect value is 16:9 for the main view only.
    EXPECT_EQ(after.aspect_bits, Bits(16.0f / 9.0f));
    EXPECT_EQ(other_view.aspect_bits, Bits(1.25f));
    // Cameras: call A goes through the host routine, then hook B; call B through hook B only.
    const float k = 1.0f / x;
    const float b = 16.0f / 9.0f;
    const float b_new = b / k;
    const float a_new = 2.0f * std::atan(std::tan(0.25f) / std::sqrt(1.0f + b) * k * std::sqrt(1.0f + b_new));
    EXPECT_FLOAT_EQ(after.camera_out.at_a.values[0], a_new);
    EXPECT_FLOAT_EQ(after.camera_out.at_a.values[1], b_new);
    EXPECT_EQ(after.camera_out.at_a.values[2], 3.0f);
    EXPECT_EQ(after.camera_out.at_a.values[3], 4.0f);
    EXPECT_EQ(after.camera_out.at_b.values[0], 0.5f);
    EXPECT_EQ(after.camera_out.at_b.values[1], b);
    EXPECT_FLOAT_EQ(after.camera_scale, 2.0f * x * x);
    ExpectRegistersKept(after.camera_out.at_a);
    ExpectRegistersKept(after.camera_out.at_b);
    // Another view's cameras are left alone.
    EXPECT_EQ(other_view.camera_out.at_a.values[0], 0.5f);
    EXPECT_EQ(other_view.camera_out.at_a.values[1], b);
    EXPECT_EQ(other_view.camera_scale, 2.0f);
    ExpectRegistersKept(other_view.camera_out.at_a);
}

TEST_F(GamePatches, WideAspectKeepsTheCamerasAndTheDefaultRenderSizeKeepsTheDevice) {
    struct Case {
        const char* name;
        int32_t render_resolution;
        const char* output;
        uint64_t device_value;  // 0: the game's own value
    };
    const Case cases[] = {
        {"1080p", 1, "", 0},
        {"1440p", 2, "Render: the game renders at 2560x1440\n", uint64_t{2560} | uint64_t{1440} << 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_game_patches_for_test();
        PatchedImage image;
        SetSettings(kAspectWidth16x9, c.render_resolution);
        Identify();
        const std::vector<uint8_t> pristine = image.Bytes();
        testing::internal::CaptureStdout();
        apply_game_patches(image.base(), image.size(), image.patch_page(), kPage);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
        const std::vector<uint8_t> patched = image.Bytes();
        for (Function site : {kViewSite1, kViewSite2, kAspectSite, kCameraCallA, kCameraCallB}) {
            const uint64_t at = image.offset(site);
            EXPECT_TRUE(std::equal(pristine.begin() + at, pristine.begin() + at + 8, patched.begin() + at))
                << "site " << site;
        }
        image.Executable(true);
        const Computed computed = RunGuest(image, Key());
        EXPECT_EQ(computed.device_value, c.device_value != 0 ? c.device_value : 0x0123456789ABCDEFu);
        EXPECT_EQ(computed.stored, 1.25f);
        EXPECT_EQ(computed.camera_scale, 2.0f);
        EXPECT_EQ(computed.screen_a, 0x5001u);
        image.Executable(false);
    }
}

// One byte off at a site: the site is refused with its message and nothing of it is written.
TEST_F(GamePatches, SitesAreCheckedByteByByte) {
    struct Case {
        const char* name;
        Function site;
        int byte;          // changed byte of the site
        int32_t aspect;    // the width the check is asked about
        int check;         // check_aspect_patch_sites
        const char* check_message;
        const char* patch_message;
    };
    constexpr char kDevice[] = "Render: the render device is not where this eboot has it; other "
                               "aspect ratios show 16:9 with bars\n";
    constexpr char kCameras[] = "Render: the cameras are not where this eboot has them; 4:3 and "
                                "16:10 show 16:9 with bars\n";
    constexpr char kScreens[] = "Screens: the screen manager is not where eboot 99.99 has it; "
                                "skip_intro is off\n";
    const Case cases[] = {
        {"screen manager A", kScreenA, 0, kAspect4x3, 1, "", kScreens},
        {"screen manager B, last byte", kScreenB, 5, kAspect4x3, 1, "", kScreens},
        {"render device", kRenderDeviceSite, 6, kAspect4x3, 0, kDevice,
         "Render: the render device is not where eboot 99.99 has it; the game renders at 1920x1080\n"
         "Render: the cameras keep 16:9's width and show 33% more height\n"},
        {"render device, wide", kRenderDeviceSite, 0, kAspectWidth16x9, 0, kDevice, ""},
        {"view site 1", kViewSite1, 4, kAspect4x3, 0, kCameras, "Render: the game renders at 1920x1440\n"},
        {"view site 2", kViewSite2, 7, kAspect4x3, 0, kCameras, "Render: the game renders at 1920x1440\n"},
        {"aspect site", kAspectSite, 5, kAspect4x3, 0, kCameras, "Render: the game renders at 1920x1440\n"},
        {"camera call A target", kCameraCallA, 1, kAspect4x3, 0, kCameras,
         "Render: the game renders at 1920x1440\n"},
        {"camera call B opcode", kCameraCallB, 0, kAspect4x3, 0, kCameras,
         "Render: the game renders at 1920x1440\n"},
        {"camera sites, wide", kViewSite2, 7, kAspectWidth16x9, 1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_game_patches_for_test();
        PatchedImage image;
        SetSettings(c.aspect, 1);
        image.base()[image.offset(c.site) + c.byte] ^= 0x01;
        Identify();
        testing::internal::CaptureStdout();
        EXPECT_EQ(check_aspect_patch_sites(image.base(), image.size(), c.aspect), c.check);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.check_message);

        const std::vector<uint8_t> before = image.Bytes();
        testing::internal::CaptureStdout();
        apply_game_patches(image.base(), image.size(), image.patch_page(), kPage);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.patch_message);
        const std::vector<uint8_t> after = image.Bytes();
        // The refused site keeps every byte.
        const uint64_t at = image.offset(c.site);
        EXPECT_TRUE(std::equal(before.begin() + at, before.begin() + at + 8, after.begin() + at));
        if (c.site == kScreenA || c.site == kScreenB) {
            EXPECT_EQ(before, after);  // nothing at all, patch page included
            EXPECT_EQ(selected_game_build(), nullptr);
            EXPECT_FALSE(intro_movie_skip_requested());
        }
    }
}

TEST_F(GamePatches, SitesOutsideTheImageAreRefused) {
    build_.render_device_site = image_.size() - 3;
    build_.view_site_2 = image_.size() + 0x1000;
    build_.camera_call_a = ~uint64_t{0} - 2;
    Identify();
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_aspect_patch_sites(image_.base(), image_.size(), kAspect4x3), 0);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("render device is not where"));
    build_.render_device_site = image_.offset(kRenderDeviceSite);
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_aspect_patch_sites(image_.base(), image_.size(), kAspect4x3), 0);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("cameras are not where"));
}

TEST_F(GamePatches, UnknownBuildIsNotPatched) {
    set_known_game_builds_for_test({&build_, 1});
    testing::internal::CaptureStdout();
    identify_game_build("CUSA00000", "01.00", "", (folder_.path() / "elsewhere" / "boot.bin").c_str());
    testing::internal::GetCapturedStdout();
    const std::vector<uint8_t> before = image_.Bytes();
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_aspect_patch_sites(image_.base(), image_.size(), kAspect4x3), 0);
    apply_game_patches(image_.base(), image_.size(), image_.patch_page(), kPage);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Render: the render device is not where this eboot has it; other aspect ratios show "
              "16:9 with bars\nScreens: an eboot.bin the runner does not know; skip_intro is off\n");
    EXPECT_EQ(image_.Bytes(), before);
    EXPECT_FALSE(intro_movie_skip_requested());
}

// The screen list of a screen manager, as the flip work walks it.
struct ScreenManager {
    uint8_t head[0xA8];
    uint64_t begin;
    uint64_t end;
};
struct Screen {
    const uint64_t* methods;
    const char* name;  // what the guest's name method answers
};

TEST_F(GamePatches, FlipTracksTheScreenTheGameShows) {
    Identify();
    Patch();
    set_game_image_base(image_.base());
    image_.Executable(true);
    const uint64_t methods[3] = {0, 0, reinterpret_cast<uint64_t>(image_.base() + image_.offset(kScreenName))};
    Screen screens[3] = {{methods, "Screen_SCEPresents"}, {methods, "Screen_Menu_Title"},
                         {methods, "Screen_Main_Menu"}};
    uint64_t list[3] = {};
    ScreenManager manager{};
    image_.At<ScreenMethod>(kScreenA)(reinterpret_cast<uint64_t>(&manager));
    ASSERT_EQ(game_screen_manager(), reinterpret_cast<uint64_t>(&manager));
    GetSettingsStore().skip_intro = true;

    auto show = [&](int count) {
        for (int i = 0; i < count; ++i) {
            list[i] = reinterpret_cast<uint64_t>(&screens[i]);
        }
        manager.begin = reinterpret_cast<uint64_t>(list);
        manager.end = reinterpret_cast<uint64_t>(list + count);
        testing::internal::CaptureStdout();
        game_patches_on_flip();
        return testing::internal::GetCapturedStdout();
    };
    EXPECT_EQ(show(0), "");  // an empty list names no screen
    EXPECT_TRUE(intro_movie_skip_requested());
    EXPECT_EQ(show(1), "Screen: Screen_SCEPresents\nIntro: Screen_SCEPresents; pressing Cross to "
                       "skip it (skip_intro=1)\n");
    EXPECT_EQ(intro_skip_state().auto_press_button.load(), kIntroPressCross);
    EXPECT_EQ(show(1), "");  // printed once
    EXPECT_EQ(show(2), "Screen: Screen_Menu_Title\nIntro: Screen_Menu_Title; pressing Options to "
                       "skip it (skip_intro=1)\n");
    EXPECT_TRUE(intro_skip_state().title_screen.load());
    EXPECT_EQ(show(3), "Screen: Screen_Main_Menu\nIntro: main menu reached\n");
    EXPECT_EQ(intro_skip_state().auto_press_button.load(), kIntroPressNone);
    EXPECT_FALSE(intro_movie_skip_requested());
    // After the main menu no screen presses a button again.
    EXPECT_EQ(show(2), "Screen: Screen_Menu_Title\n");
    EXPECT_EQ(intro_skip_state().auto_press_button.load(), kIntroPressNone);
    EXPECT_TRUE(intro_skip_state().title_screen.load());
    // A list longer than 512 bytes is not a screen list.
    manager.end = manager.begin + 520;
    testing::internal::CaptureStdout();
    game_patches_on_flip();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    image_.Executable(false);
}

} // namespace
