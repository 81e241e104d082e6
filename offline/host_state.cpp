// The host's own bookkeeping of what it hands out: handles (kept after
// disposal, so a second disposal is recognised), the worlds it knows and
// their depths, and the entry every counted callback goes through.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "offline/host_state.h"
#include "offline/pixel_format.h"

namespace quiltora::offline::detail {

// Counts the call before logging it, so the returned planned error matches this call's position in
// the account; an empty line counts the call but logs nothing.
PF_Err HostState::enter(HostOperation op, std::string line) {
  const PF_Err planned = account.enter(op);
  if (!line.empty()) note(std::move(line));
  return planned;
}

PF_Handle HostState::newHandle(uint64_t size) {
  // A size beyond the limit or (on a 32-bit build) the address space is
  // refused before it is made a size_t.
  if (!allocatable(size)) return nullptr;
  // A zero-size request still gets a one-byte zeroed block, so every handle has data to free.
  void* data = std::calloc(size == 0 ? 1 : static_cast<size_t>(size), 1);
  if (!data) return nullptr;
  auto block = std::make_unique<HandleBlock>();
  block->data = data;
  block->size = size;
  block->serial = ++handleSerial;
  // The handle is the record's own address, which is also the map key; moving the unique_ptr into
  // the map leaves that address unchanged.
  auto* handle = reinterpret_cast<PF_Handle>(block.get());
  handles.emplace(block.get(), std::move(block));
  return handle;
}

// Unlike liveHandle, this also returns disposed records, so a second disposal can be told from an
// unknown handle.
const HandleBlock* HostState::findHandle(PF_Handle handle) const {
  auto it = handles.find(reinterpret_cast<const HandleBlock*>(handle));
  return it == handles.end() ? nullptr : it->second.get();
}

HandleBlock* HostState::liveHandle(PF_Handle handle) {
  auto it = handles.find(reinterpret_cast<const HandleBlock*>(handle));
  return it == handles.end() || it->second->disposed ? nullptr : it->second.get();
}

void HostState::disposeHandle(PF_Handle handle) {
  HandleBlock* block = liveHandle(handle);
  // Unknown or already disposed handles are left alone; the record stays, with its data nulled and
  // marked disposed.
  if (!block) return;
  std::free(block->data);
  block->data = nullptr;
  block->disposed = true;
}

bool HostState::excludedHandle(PF_Handle handle) const {
  return handle == globalData || handle == sequenceData ||
         std::find(heldPreRenderData.begin(), heldPreRenderData.end(), handle) != heldPreRenderData.end();
}

// The cache also keeps an empty result, so asking again about an unknown world skips both
// searches; a null data pointer never matches the cache.
std::optional<PixelDepth> HostState::knownDepth(const PF_EffectWorld* world) const {
  if (world->data != nullptr && world->data == lastLookup) return lastLookupDepth;
  std::optional<PixelDepth> depth;
  // Worlds the effect made are searched before the host's views.
  if (auto it = worlds.find(world->data); it != worlds.end()) {
    depth = it->second.image.depth;
  } else if (auto host = hostWorlds.find(world->data); host != hostWorlds.end()) {
    depth = host->second;
  }
  lastLookup = world->data;
  lastLookupDepth = depth;
  return depth;
}

PixelDepth HostState::lookUpDepth(const PF_EffectWorld* world) const {
  if (auto depth = knownDepth(world)) return *depth;
  return depthOfWorldFlags(world->world_flags);
}

void HostState::registerHostWorld(PF_EffectWorld& world, const HostImage& image) {
  const Image view = image.view();
  // The whole record is reset first, so no field from an earlier use survives.
  world = PF_EffectWorld{};
  world.width = view.width;
  world.height = view.height;
  world.rowbytes = view.rowBytes;
  world.world_flags = worldFlagsOf(view.depth);
  world.data = view.data;
  world.extent_hint = PF_LRect{0, 0, view.width, view.height};
  world.host_world = this;
  // A view without pixels is not recorded, and its depth then comes from its flags.
  if (view.data) hostWorlds[view.data] = view.depth;
  forgetLookups();
}

void HostState::forgetHostWorlds() {
  hostWorlds.clear();
  forgetLookups();
}

ErrorCode HostState::makeWorldPixels(int32_t width, int32_t height, PixelDepth depth, bool clear,
                                     EffectWorld*& record) {
  Image image;
  if (const ErrorCode e = spareWorlds.make(width, height, depth, image, DEFAULT_ALLOCATION_LIMIT)) return e;
  // Every byte of rowBytes × height becomes 0x5A.
  if (!clear) std::memset(image.data, 0x5A, static_cast<size_t>(image.rowBytes) * static_cast<size_t>(image.height));
  // Indexing creates the record, or overwrites one left at the same pointer.
  record = &worlds[image.data];
  record->image = image;
  record->serial = ++worldSerial;
  forgetLookups();
  return ERR_NONE;
}

void HostState::disposeWorld(const void* data) {
  auto it = worlds.find(data);
  if (it == worlds.end()) return;
  spareWorlds.give(it->second.image);
  worlds.erase(it);
  forgetLookups();
}

void HostState::freeWorlds() {
  // Pixels are freed directly, not handed to the spares, which are then emptied.
  for (auto& [data, world] : worlds) disposeImage(world.image);
  worlds.clear();
  spareWorlds.clear();
  forgetLookups();
}


void HostState::noticeSamples() {
  // The next threshold counts on from the current total: with every = 1000 and 1000 served, the
  // handler next runs at 2000.
  nextSampleNotice = samplesServed + sampleNoticeEvery;
  if (sampleHandler) sampleHandler(samplesServed);
}

}  // namespace quiltora::offline::detail
