#define LOG_TAG "QuenvarService"
#include "service/QuenvarService.h"

#include <binder/IServiceManager.h>
#include <utils/Log.h>
#include <utils/String16.h>

#include "cast/TevCastManager.h"

using android::binder::Status;

void QuenvarService::instantiate() {
    android::sp<android::IServiceManager> sm = android::defaultServiceManager();
    android::sp<QuenvarService> service = new QuenvarService();
    const android::status_t status =
            sm->addService(android::String16("quenvar"), service, false,
                           android::IServiceManager::DUMP_FLAG_PRIORITY_DEFAULT);
    ALOGD("addService : %d", status);
}

QuenvarService::QuenvarService() : mManager(nullptr) {
    mManager = new android::TevCastManager();
    mManager->init();
    mManager->start();
}

QuenvarService::~QuenvarService() {
    mManager->stop();
    mManager.clear();
}

Status QuenvarService::startCast() {
    android::Mutex::Autolock lock(mLock);
    mManager->startCast();
    return Status::ok();
}

Status QuenvarService::stopCast() {
    android::Mutex::Autolock lock(mLock);
    mManager->stopCast();
    return Status::ok();
}

Status QuenvarService::setSourceIn(int32_t source, int32_t* result) {
    android::Mutex::Autolock lock(mLock);
    *result = mManager->setSourceIn(source);
    return Status::ok();
}
