#include "face_mask/FaceMaskManager.h"

#include <string.h>

#include <new>

#include "fp_detect/zelk_log.h"

namespace ZELK_NS {

namespace {
const char kModule[] = "FaceMaskManager";
typedef handle_dispather<FaceMask, FM_MAX_HANDLES> table;
}

FaceMaskManager::~FaceMaskManager() {
  // Normally emptied by Uninit; objects left over are still stopped.
  for (int i = 0; i < FM_MAX_HANDLES; ++i) {
    if (channels[i] != nullptr) {
      delDetector(channels[i]);
      channels[i] = nullptr;
    }
  }
}

int FaceMaskManager::Init() {
  const int ret = table::Init();
  if (ret != 0) ZELK_TRACE(kModule, "Init", 24);
  return ret;
}

void FaceMaskManager::Uninit() {
  for (int h = 0; h < FM_MAX_HANDLES; ++h) {
    if (IsHandleBusy(h)) Stop(h);
  }
  memset(busy, 0, static_cast<size_t>(count));
  lock.Close();
}

int FaceMaskManager::delDetector(FaceMask *object) {
  if (object == nullptr) {
    ZELK_TRACE(kModule, "delDetector", 165);
    return 8;
  }
  if (object->is_started()) object->stop();
  delete object;
  return 0;
}

int FaceMaskManager::Start(int *out) {
  FaceMask *fm = new (std::nothrow) FaceMask();
  if (fm == nullptr) {
    ZELK_TRACE(kModule, "Start", 66);
    return 10;
  }
  int ret = fm->start();
  if (ret != 0) {
    ZELK_TRACE(kModule, "Start", 66);
    delDetector(fm);
    return ret;
  }
  int h = -1;
  if (CreateHandle(&h) != 0) {
    ZELK_TRACE(kModule, "Start", 76);
    delDetector(fm);
    return 11;
  }
  if (channels[h] != nullptr) {
    // A leftover object under a free handle: destroy it, keep the handle.
    FaceMask *old = nullptr;
    {
      CAutoMutex guard(&channel_locks[h]);
      old = channels[h];
      channels[h] = nullptr;
    }
    delDetector(old);
    if (channel_locks[h].IsCreated()) channel_locks[h].Close();
  }
  if (channel_locks[h].Create() != 0) {
    ZELK_TRACE(kModule, "Start", 92);
    delDetector(fm);
    DestroyHandle(h);
    return 3;
  }
  {
    CAutoMutex guard(&channel_locks[h]);
    channels[h] = fm;
    *out = h;
  }
  return 0;
}

int FaceMaskManager::Stop(int h) {
  FaceMask *fm = nullptr;
  {
    CAutoMutex guard(&channel_locks[h]);
    fm = channels[h];
    channels[h] = nullptr;
  }
  if (fm != nullptr) delDetector(fm);
  // The lock goes before the handle is freed, so a Start that takes the
  // handle at once never meets the old lock.
  if (channel_locks[h].Close() != 0) ZELK_TRACE(kModule, "Stop", 127);
  DestroyHandle(h);
  return 0;
}

int FaceMaskManager::Detect(int h, const hisi_image &picture, const mask_face *faces, int face_count,
                            int *results) {
  if (!IsHandleBusy(h)) {
    ZELK_TRACE(kModule, "Detect", 136);
    return 4;
  }
  CAutoMutex guard(&channel_locks[h]);
  FaceMask *fm = channels[h];
  if (fm == nullptr) {
    ZELK_TRACE(kModule, "Detect", 143);
    return 4;
  }
  const int ret = fm->detect(picture, faces, face_count, results);
  if (ret != 0) ZELK_TRACE(kModule, "Detect", 150);
  return ret;
}

}  // namespace ZELK_NS
