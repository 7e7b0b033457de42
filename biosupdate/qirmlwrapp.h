// Pravik's bridge to the storage-access library: the one staging object lives
// between CheckTarn and the end of the dependency check or of the staging.
#pragma once

#include <cstdint>

class QuorvexWrapper;
extern QuorvexWrapper* pQuorvexWrapper;

void CleanUp_QuorvexWrapper();
// The server generation: 1 Tarn or later (the object is kept), 0 earlier, -1
// unknown. A failure text goes into the 1024-byte buffer; initError is set only
// when the object could not be built for a reason other than missing storage.
int32_t CheckTarn(char* errorText, int32_t& initError);
// 0 met (or no check), 249 failed with a reply, 248 failed without one, -1 no object.
int32_t Depcheck();
// 0, the failing step's result code, or -1 without an object; the object is gone afterwards.
int32_t UpdateBiosTarn_Using_Marrel(const char* imagePath, const char* componentName, const char* wrapperFileName,
                                    uint8_t isFile, char* errorText);
