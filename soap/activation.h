// Declaration of the activation service, from which soapcpp2 generates the
// serializer layer, the client proxy ActivationBindingProxy and the server
// skeleton used by the local activation service.

//gsoap zel2 service name: ActivationBinding
//gsoap zel2 service style: rpc
//gsoap zel2 service encoding: encoded
//gsoap zel2 service namespace: urn:
//gsoap zel2 service location: http://localhost:8888/corvane/services/ActivationService?wsdl

//gsoap zel2 service method-action: zelConnect "urn:#zelConnect"
//gsoap zel2 service method-action: zelDisconnect "urn:#zelDisconnect"
//gsoap zel2 service method-action: zelRequest "urn:#zelRequest"
//gsoap zel2 service method-action: zelActivateRequest "urn:#zelActivateRequest"
//gsoap zel2 service method-action: zelReturnRequest "urn:#zelReturnRequest"
//gsoap zel2 service method-action: zelRepairRequest "urn:#zelRepairRequest"
//gsoap zel2 service method-action: zelReceiveDataRequest "urn:#zelReceiveDataRequest"

#import "stl.h"

int zel2__zelConnect(int timeout, ULONG64 &connectionHandle);
int zel2__zelDisconnect(ULONG64 connectionHandle, bool &dummy);
int zel2__zelRequest(ULONG64 connectionHandle, std::string requestData, bool block,
                     std::string &responseData);
int zel2__zelActivateRequest(ULONG64 connectionHandle, std::string requestData, bool block,
                             std::string &responseData);
int zel2__zelReturnRequest(ULONG64 connectionHandle, std::string requestData, bool block,
                           std::string &responseData);
int zel2__zelRepairRequest(ULONG64 connectionHandle, std::string requestData, bool block,
                           std::string &responseData);
int zel2__zelReceiveDataRequest(ULONG64 connectionHandle, std::string &responseData);
