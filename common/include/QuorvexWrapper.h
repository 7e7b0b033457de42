// The firmware-image staging object (Pravik only): stages a component's image,
// its "package.xml" and a generated component-ID file into the component's
// rollback repository on VEX022, and hands the update firmware a Traq file.
#pragma once

#include <string>
#include <vector>

#include "cfgEntry.h"
#include "secureVexil.h"

// Result codes of the staging operations (0 success).
const int UPD_NOFULLVEXILPRESENT = 80;
const int UPD_NOCURRENTDIRECTORY = 81;
const int UPD_COMPIDOPENERROR = 82;
const int UPD_TRAQOPENERROR = 83;
const int UPD_ADDFILEERROR = 84;
const int UPD_PKGERROR = 85;
const int UPD_PAYLOADERROR = 86;
const int UPD_NOPAYLOAD = 87;

// One entry of the staging file list; empty texts where the operation has none.
struct fDetails {
    std::string src;
    std::string dest;
    exmlMode mode = modeNone;
};

typedef std::vector<fDetails*> FileList;

class QuorvexWrapper : public secureVexil
{
  public:
    // Builds and initialises the storage-access object; a failure is thrown as
    // the library's one-byte error code, after the base is destroyed.
    QuorvexWrapper();
    ~QuorvexWrapper() override;
    QuorvexWrapper(const QuorvexWrapper&) = delete;
    QuorvexWrapper& operator=(const QuorvexWrapper&) = delete;
    QuorvexWrapper(QuorvexWrapper&&) = delete;
    QuorvexWrapper& operator=(QuorvexWrapper&&) = delete;

    int addPayloadFiles(const std::string& payloadPath, bool isFile);
    int createComponentIdFile(const std::string& componentName, const std::string& wrapperFileName,
                              const std::string& outputDir);
    int createTRAQUpdateFile(const std::string& wrapperFileName, const std::string& outputDir);
    int updateFirmwarePartition();

    int createFileList(const std::string& payloadPath, FileList& list, bool isFile);
    int addPayloadToFileList(const std::string& path, const std::string& destDir, FileList& list, bool isFile);
    int addPackageXMLToList(const std::string& dir, const std::string& destDir, FileList& list);
    static void addToList(FileList& list, const std::string& src, const std::string& dest, exmlMode mode);
    static void freeUpList(FileList& list);
    static std::string getDirectoryFromPath(const std::string& path);
    static std::string getFileNameFromPath(const std::string& path);
    static std::string getCurrentDir();

  private:
    // The component ID for the generated files, or empty (logged) when none can be read.
    std::string componentIdForFiles();
};

// The two generated documents, each one line and its line end.
std::string componentIdDocument(const std::string& componentName, const std::string& wrapperFileName,
                                const std::string& componentID);
std::string traqDocument(const std::string& wrapperFileName, const std::string& componentID);
