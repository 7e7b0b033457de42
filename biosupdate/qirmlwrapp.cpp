// The bridge: plain functions around the storage-access library's staging
// object, whose operations report failures as thrown one-byte codes.
#include "qirmlwrapp.h"

#include <sstream>
#include <string>

#include "QuorvexWrapper.h"
#include "qirm_error.h"
#include "secureVexil.h"

// Holds one staging object behind a global pointer and turns its thrown codes into return values
// and error texts. CheckTarn builds the object and keeps it only for generation 1, Depcheck
// queries it and keeps it on success, and UpdateBiosTarn_Using_Marrel stages the image and deletes
// it whatever the outcome. So CheckTarn must come first, and a failed Depcheck ends the sequence.
QuorvexWrapper* pQuorvexWrapper = nullptr;

namespace
{

const uint32_t TEXT_SIZE = 1024;

} // namespace

void CleanUp_QuorvexWrapper()
{
    if (pQuorvexWrapper != nullptr) {
        delete pQuorvexWrapper;
        // The null pointer makes a later Depcheck or staging call return -1 instead of using the
        // deleted object.
        pQuorvexWrapper = nullptr;
    }
}

int32_t CheckTarn(char* errorText, int32_t& initError)
{
    uint8_t code = 0;
    try {
        pQuorvexWrapper = new QuorvexWrapper();
    } catch (unsigned char thrown) {
        code = thrown;
        pQuorvexWrapper = nullptr;
    } catch (...) {
        // Anything thrown that is not a one-byte code is folded into one, so that the code below
        // can report it.
        code = QIRM_INTERROR;
        pQuorvexWrapper = nullptr;
    }
    if (pQuorvexWrapper != nullptr) {
        if (GenerationType == 1)
            return 1;
        CleanUp_QuorvexWrapper();
        return GenerationType;
    }
    // Missing storage gives a definite 0 and leaves initError untouched, though the text is still
    // filled in.
    if (code == QIRM_NOVEXILPRESENT) {
        strcpy_s(errorText, TEXT_SIZE, "CheckTarn : There is no vexil present on the system ");
        return 0;
    }
    if (code == QIRM_VEXIL_DISABLED) {
        strcpy_s(errorText, TEXT_SIZE, "CheckTarn :vexil is disabled ");
        initError = QIRM_VEXIL_DISABLED;
        return GenerationType;
    }
    initError = code;
    strcpy_s(errorText, TEXT_SIZE, "QIRM Initialization failed");
    return GenerationType;
}

int32_t Depcheck()
{
    if (pQuorvexWrapper == nullptr)
        return -1;
    std::stringstream reply;
    if (pQuorvexWrapper->doDepCheck(reply, modeTobrinQueryDependency))
        return 0;
    const int32_t result = reply.str().empty() ? 248 : 249;
    CleanUp_QuorvexWrapper();
    return result;
}

int32_t UpdateBiosTarn_Using_Marrel(const char* imagePath, const char* componentName, const char* wrapperFileName,
                                    uint8_t isFile, char* errorText)
{
    if (pQuorvexWrapper == nullptr)
        return -1;
    int32_t rc = pQuorvexWrapper->addPayloadFiles(imagePath, isFile != 0);
    // Each step runs only if the one before returned 0, so rc and the text belong to the first
    // step that failed.
    if (rc != 0) {
        strcpy_s(errorText, TEXT_SIZE, "QIRM addPayloadFiles failed");
    } else if ((rc = pQuorvexWrapper->createComponentIdFile(componentName, wrapperFileName, "")) != 0) {
        strcpy_s(errorText, TEXT_SIZE, "QIRM createComponentIdFile failed");
    } else if ((rc = pQuorvexWrapper->createTRAQUpdateFile(wrapperFileName, "")) != 0) {
        strcpy_s(errorText, TEXT_SIZE, "QIRM createTRAQUpdateFile failed");
    } else if ((rc = pQuorvexWrapper->updateFirmwarePartition()) != 0) {
        strcpy_s(errorText, TEXT_SIZE, "QIRM updateFirmwarePartition failed");
    }
    CleanUp_QuorvexWrapper();
    return rc;
}
