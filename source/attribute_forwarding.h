// IMFAttributes passed unchanged to an attribute store, for objects that are attribute stores
// (Base is IMFAttributes or an interface derived from it, such as IMFActivate).
#pragma once

#include <mfobjects.h>
#include <wrl/client.h>

namespace velmo::source {

// Implements the attribute half of Base by handing each call, arguments and HRESULT untouched, to
// store_. IUnknown is left out, so a derived class must still supply QueryInterface, AddRef and
// Release before it can be created. No method checks store_ for null: a call made before the
// derived object has set it would crash.
template <typename Base>
class AttributeForwarding : public Base {
public:
    HRESULT STDMETHODCALLTYPE GetItem(REFGUID guidKey, PROPVARIANT* pValue) override {
        return store_->GetItem(guidKey, pValue);
    }
    HRESULT STDMETHODCALLTYPE GetItemType(REFGUID guidKey, MF_ATTRIBUTE_TYPE* pType) override {
        return store_->GetItemType(guidKey, pType);
    }
    HRESULT STDMETHODCALLTYPE CompareItem(REFGUID guidKey, REFPROPVARIANT Value, BOOL* pbResult) override {
        return store_->CompareItem(guidKey, Value, pbResult);
    }
    // The inner store is "ours" and pTheirs the other side, which matters for the match types that
    // look at one side's items only.
    HRESULT STDMETHODCALLTYPE Compare(IMFAttributes* pTheirs, MF_ATTRIBUTES_MATCH_TYPE MatchType,
                                      BOOL* pbResult) override {
        return store_->Compare(pTheirs, MatchType, pbResult);
    }
    HRESULT STDMETHODCALLTYPE GetUINT32(REFGUID guidKey, UINT32* punValue) override {
        return store_->GetUINT32(guidKey, punValue);
    }
    HRESULT STDMETHODCALLTYPE GetUINT64(REFGUID guidKey, UINT64* punValue) override {
        return store_->GetUINT64(guidKey, punValue);
    }
    HRESULT STDMETHODCALLTYPE GetDouble(REFGUID guidKey, double* pfValue) override {
        return store_->GetDouble(guidKey, pfValue);
    }
    HRESULT STDMETHODCALLTYPE GetGUID(REFGUID guidKey, GUID* pguidValue) override {
        return store_->GetGUID(guidKey, pguidValue);
    }
    HRESULT STDMETHODCALLTYPE GetStringLength(REFGUID guidKey, UINT32* pcchLength) override {
        return store_->GetStringLength(guidKey, pcchLength);
    }
    // Sizes are in characters, and the buffer needs room for the terminator that the length leaves
    // out: a 4-character string reports 4 and needs cchBufSize of at least 5.
    HRESULT STDMETHODCALLTYPE GetString(REFGUID guidKey, LPWSTR pwszValue, UINT32 cchBufSize,
                                        UINT32* pcchLength) override {
        return store_->GetString(guidKey, pwszValue, cchBufSize, pcchLength);
    }
    // The store allocates the string, and the caller frees it with CoTaskMemFree; this object
    // keeps no hold on it.
    HRESULT STDMETHODCALLTYPE GetAllocatedString(REFGUID guidKey, LPWSTR* ppwszValue,
                                                 UINT32* pcchLength) override {
        return store_->GetAllocatedString(guidKey, ppwszValue, pcchLength);
    }
    HRESULT STDMETHODCALLTYPE GetBlobSize(REFGUID guidKey, UINT32* pcbBlobSize) override {
        return store_->GetBlobSize(guidKey, pcbBlobSize);
    }
    // Unlike GetString, the sizes here are in bytes and there is no terminator to allow for.
    HRESULT STDMETHODCALLTYPE GetBlob(REFGUID guidKey, UINT8* pBuf, UINT32 cbBufSize,
                                      UINT32* pcbBlobSize) override {
        return store_->GetBlob(guidKey, pBuf, cbBufSize, pcbBlobSize);
    }
    // As with GetAllocatedString, the caller frees the returned memory with CoTaskMemFree.
    HRESULT STDMETHODCALLTYPE GetAllocatedBlob(REFGUID guidKey, UINT8** ppBuf, UINT32* pcbSize) override {
        return store_->GetAllocatedBlob(guidKey, ppBuf, pcbSize);
    }
    HRESULT STDMETHODCALLTYPE GetUnknown(REFGUID guidKey, REFIID riid, LPVOID* ppv) override {
        return store_->GetUnknown(guidKey, riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE SetItem(REFGUID guidKey, REFPROPVARIANT Value) override {
        return store_->SetItem(guidKey, Value);
    }
    HRESULT STDMETHODCALLTYPE DeleteItem(REFGUID guidKey) override { return store_->DeleteItem(guidKey); }
    HRESULT STDMETHODCALLTYPE DeleteAllItems() override { return store_->DeleteAllItems(); }
    HRESULT STDMETHODCALLTYPE SetUINT32(REFGUID guidKey, UINT32 unValue) override {
        return store_->SetUINT32(guidKey, unValue);
    }
    HRESULT STDMETHODCALLTYPE SetUINT64(REFGUID guidKey, UINT64 unValue) override {
        return store_->SetUINT64(guidKey, unValue);
    }
    HRESULT STDMETHODCALLTYPE SetDouble(REFGUID guidKey, double fValue) override {
        return store_->SetDouble(guidKey, fValue);
    }
    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID guidKey, REFGUID guidValue) override {
        return store_->SetGUID(guidKey, guidValue);
    }
    HRESULT STDMETHODCALLTYPE SetString(REFGUID guidKey, LPCWSTR wszValue) override {
        return store_->SetString(guidKey, wszValue);
    }
    HRESULT STDMETHODCALLTYPE SetBlob(REFGUID guidKey, const UINT8* pBuf, UINT32 cbBufSize) override {
        return store_->SetBlob(guidKey, pBuf, cbBufSize);
    }
    // The store keeps a reference to the object until the item is replaced or deleted, so storing
    // something that itself holds this object makes a cycle.
    HRESULT STDMETHODCALLTYPE SetUnknown(REFGUID guidKey, IUnknown* pUnknown) override {
        return store_->SetUnknown(guidKey, pUnknown);
    }
    // Locks the inner store, not this object: other threads' attribute calls wait there until the
    // matching UnlockStore.
    HRESULT STDMETHODCALLTYPE LockStore() override { return store_->LockStore(); }
    HRESULT STDMETHODCALLTYPE UnlockStore() override { return store_->UnlockStore(); }
    HRESULT STDMETHODCALLTYPE GetCount(UINT32* pcItems) override { return store_->GetCount(pcItems); }
    // An index is only steady while the store does not change; a caller walking from 0 to GetCount
    // - 1 should hold LockStore meanwhile.
    HRESULT STDMETHODCALLTYPE GetItemByIndex(UINT32 unIndex, GUID* pguidKey, PROPVARIANT* pValue) override {
        return store_->GetItemByIndex(unIndex, pguidKey, pValue);
    }
    // The destination loses its own items first, so anything extra must be set on it after the
    // copy, as VelmoMediaSource::initialize does with the sensor profiles.
    HRESULT STDMETHODCALLTYPE CopyAllItems(IMFAttributes* pDest) override {
        return store_->CopyAllItems(pDest);
    }

protected:
    Microsoft::WRL::ComPtr<IMFAttributes> store_;  // set by the derived object before use
};

}  // namespace velmo::source
